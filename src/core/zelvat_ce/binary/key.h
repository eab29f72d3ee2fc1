#pragma once
// A box key: an integer (0 to 4294967295 in a file) or a text of at most 255
// UTF-8 bytes.
#include <cstdint>
#include <functional>
#include <string>
#include <variant>

namespace zelvat {

class Key {
 public:
  Key() : data_(int64_t{0}) {}
  Key(int v) : data_(int64_t{v}) {}
  Key(int64_t v) : data_(v) {}
  Key(uint32_t v) : data_(int64_t{v}) {}
  Key(const char* v) : data_(std::string(v)) {}
  Key(std::string v) : data_(std::move(v)) {}

  bool isInt() const { return std::holds_alternative<int64_t>(data_); }
  bool isString() const { return !isInt(); }
  int64_t asInt() const { return std::get<int64_t>(data_); }
  const std::string& asString() const { return std::get<std::string>(data_); }
  std::string toString() const;

  bool operator==(const Key&) const = default;

 private:
  std::variant<int64_t, std::string> data_;
};

// Returns a negative number, 0 or a positive number, like a three-way compare.
using KeyComparator = std::function<int(const Key&, const Key&)>;

// Integer keys ascending, then text keys in the order of their UTF-16 code units.
int defaultKeyComparator(const Key& a, const Key& b);

// The texts compared by UTF-16 code units (what differs from a plain byte
// compare only between supplementary characters and U+E000..U+FFFF).
int compareUtf16(const std::string& a, const std::string& b);

// Refuses keys the key encoding cannot hold.
void checkKeyEncodable(const Key& key);

struct KeyHash {
  size_t operator()(const Key& k) const {
    return k.isInt() ? std::hash<int64_t>()(k.asInt()) : std::hash<std::string>()(k.asString());
  }
};

}  // namespace zelvat
