#pragma once
// A box key: an integer (0 to 4294967295 in a file) or a text of at most 255
// UTF-8 bytes.
#include <cstdint>
#include <functional>
#include <string>

namespace zelvat {

class Key {
 public:
  Key() = default;
  Key(int v) : int_(v) {}
  Key(int64_t v) : int_(v) {}
  Key(uint32_t v) : int_(v) {}
  Key(const char* v) : isInt_(false), text_(v) {}
  Key(std::string v) : isInt_(false), text_(std::move(v)) {}

  bool isInt() const { return isInt_; }
  bool isString() const { return !isInt_; }
  int64_t asInt() const { return int_; }
  const std::string& asString() const { return text_; }
  std::string toString() const;

  bool operator==(const Key& o) const {
    return isInt_ == o.isInt_ && (isInt_ ? int_ == o.int_ : text_ == o.text_);
  }

 private:
  // Two plain fields rather than a variant: keys are copied a lot and this
  // keeps them simple for the compiler and the reader.
  bool isInt_ = true;
  int64_t int_ = 0;
  std::string text_;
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
