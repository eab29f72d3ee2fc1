#pragma once
// An insertion-ordered map text -> text-or-null for URI parameters and
// headers. Setting an existing name replaces its value in place.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pj {

class ParamMap {
 public:
  using Value = std::optional<std::string>;
  using Entry = std::pair<std::string, Value>;

  void set(std::string name, Value value) {
    auto it = index_.find(name);
    if (it != index_.end()) {
      entries_[it->second].second = std::move(value);
      return;
    }
    index_.emplace(name, entries_.size());
    entries_.emplace_back(std::move(name), std::move(value));
  }
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // The entry's value slot, or nullptr when the name is absent.
  const Value* find(std::string_view name) const {
    auto it = index_.find(std::string(name));
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  bool erase(std::string_view name) {
    auto it = index_.find(std::string(name));
    if (it == index_.end()) return false;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(it->second));
    index_.clear();
    for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
    return true;
  }
  void clear() {
    entries_.clear();
    index_.clear();
  }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  bool operator==(const ParamMap& other) const { return entries_ == other.entries_; }

 private:
  std::vector<Entry> entries_;
  // name -> position, so reading many distinct parameters stays linear.
  std::unordered_map<std::string, size_t> index_;
};

}  // namespace pj
