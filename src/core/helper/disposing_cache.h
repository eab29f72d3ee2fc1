#pragma once
// A small least-recently-used map that hands every value it drops to a
// dispose callback (the picture loader closes its per-host HTTP clients).
#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

namespace helper {

template <class K, class V, class Hash = std::hash<K>>
class DisposingCache {
 public:
  using Dispose = std::function<void(const K& key, V& value)>;
  static constexpr std::size_t kDefaultCapacity = 5;

  explicit DisposingCache(Dispose dispose, std::size_t capacity = kDefaultCapacity)
      : dispose_(std::move(dispose)), capacity_(capacity == 0 ? 1 : capacity) {}

  DisposingCache(const DisposingCache&) = delete;
  DisposingCache& operator=(const DisposingCache&) = delete;

  // Does not change the order of use.
  bool containsKey(const K& key) const { return index_.count(key) != 0; }

  // The value (now the most recently used) or nullptr.
  V* get(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    entries_.splice(entries_.end(), entries_, it->second);
    return &it->second->second;
  }

  // A replaced value is disposed; a new key beyond the capacity drops and
  // disposes the least recently used entry first.
  void put(const K& key, V value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      auto old = std::move(*it->second);
      entries_.erase(it->second);
      index_.erase(it);
      disposeEntry(old);
    } else if (entries_.size() >= capacity_) {
      auto old = std::move(entries_.front());
      index_.erase(old.first);
      entries_.pop_front();
      disposeEntry(old);
    }
    entries_.emplace_back(key, std::move(value));
    index_[key] = std::prev(entries_.end());
  }

  // Removes and disposes the entry; gives the removed value.
  std::optional<V> remove(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    auto old = std::move(*it->second);
    entries_.erase(it->second);
    index_.erase(it);
    disposeEntry(old);
    return std::move(old.second);
  }

  std::size_t size() const { return entries_.size(); }

 private:
  void disposeEntry(std::pair<K, V>& entry) {
    if (dispose_) dispose_(entry.first, entry.second);
  }

  Dispose dispose_;
  std::size_t capacity_;
  std::list<std::pair<K, V>> entries_;  // least recently used first
  std::unordered_map<K, typename std::list<std::pair<K, V>>::iterator, Hash> index_;
};

}  // namespace helper
