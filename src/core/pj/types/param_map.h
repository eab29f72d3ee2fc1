#pragma once
// An insertion-ordered map text -> text-or-null for URI parameters and
// headers. Setting an existing name replaces its value in place.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pj {

class ParamMap {
 public:
  using Value = std::optional<std::string>;
  using Entry = std::pair<std::string, Value>;

  void set(std::string name, Value value) {
    for (auto& entry : entries_) {
      if (entry.first == name) {
        entry.second = std::move(value);
        return;
      }
    }
    entries_.emplace_back(std::move(name), std::move(value));
  }
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // The entry's value slot, or nullptr when the name is absent.
  const Value* find(std::string_view name) const {
    for (const auto& entry : entries_) {
      if (entry.first == name) return &entry.second;
    }
    return nullptr;
  }
  bool erase(std::string_view name) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == name) {
        entries_.erase(it);
        return true;
      }
    }
    return false;
  }
  void clear() { entries_.clear(); }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  bool operator==(const ParamMap&) const = default;

 private:
  std::vector<Entry> entries_;
};

}  // namespace pj
