#pragma once
// A box key: an integer (0 to 4294967295 in a file) or a text of at most 255
// UTF-8 bytes.
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace zelvat {

// A text of up to 24 bytes (most keys) is kept in the key itself: a box
// keeps one key per entry, and a heap block for each cost 32 bytes and a
// page fault every 128 keys.
class Key {
 public:
  Key() : kind_(Kind::integer) { int_ = 0; }
  Key(int v) : Key(int64_t{v}) {}
  Key(int64_t v) : kind_(Kind::integer) { int_ = v; }
  Key(uint32_t v) : Key(int64_t{v}) {}
  Key(const char* v) : Key(std::string_view(v)) {}
  Key(const std::string& v) : Key(std::string_view(v)) {}
  Key(std::string_view v) { setText(v); }
  Key(const Key& o) {
    if (o.kind_ == Kind::integer) {
      kind_ = Kind::integer;
      int_ = o.int_;
    } else {
      setText(o.text());
    }
  }
  Key(Key&& o) noexcept : kind_(o.kind_), inPlaceSize_(o.inPlaceSize_) {
    std::memcpy(&storage_, &o.storage_, sizeof storage_);
    o.kind_ = Kind::integer;
    o.int_ = 0;
  }
  Key& operator=(const Key& o) {
    if (this != &o) *this = Key(o);
    return *this;
  }
  Key& operator=(Key&& o) noexcept {
    if (this != &o) {
      freeText();
      kind_ = o.kind_;
      inPlaceSize_ = o.inPlaceSize_;
      std::memcpy(&storage_, &o.storage_, sizeof storage_);
      o.kind_ = Kind::integer;
      o.int_ = 0;
    }
    return *this;
  }
  ~Key() { freeText(); }

  bool isInt() const { return kind_ == Kind::integer; }
  bool isString() const { return kind_ != Kind::integer; }
  int64_t asInt() const { return isInt() ? int_ : 0; }
  // The text of a text key (empty for an integer key), without a copy.
  std::string_view text() const {
    if (kind_ == Kind::inPlace) return std::string_view(inPlace_, inPlaceSize_);
    if (kind_ == Kind::onHeap) return std::string_view(heap_.data, heap_.size);
    return {};
  }
  std::string asString() const { return std::string(text()); }
  std::string toString() const;

  bool operator==(const Key& o) const {
    if (isInt() != o.isInt()) return false;
    return isInt() ? int_ == o.int_ : text() == o.text();
  }

 private:
  static constexpr size_t kInPlace = 24;
  enum class Kind : uint8_t { integer, inPlace, onHeap };
  void setText(std::string_view v) {
    if (v.size() <= kInPlace) {
      kind_ = Kind::inPlace;
      inPlaceSize_ = static_cast<uint8_t>(v.size());
      if (!v.empty()) std::memcpy(inPlace_, v.data(), v.size());
    } else {
      kind_ = Kind::onHeap;
      heap_.data = new char[v.size()];
      std::memcpy(heap_.data, v.data(), v.size());
      heap_.size = v.size();
    }
  }
  void freeText() {
    if (kind_ == Kind::onHeap) delete[] heap_.data;
  }

  union {
    int64_t int_;
    char inPlace_[kInPlace];
    struct {
      char* data;
      size_t size;
    } heap_;
    std::byte storage_[kInPlace];
  };
  Kind kind_;
  uint8_t inPlaceSize_ = 0;
};

// Returns a negative number, 0 or a positive number, like a three-way compare.
using KeyComparator = std::function<int(const Key&, const Key&)>;

// Integer keys ascending, then text keys in the order of their UTF-16 code units.
int defaultKeyComparator(const Key& a, const Key& b);

// The texts compared by UTF-16 code units (what differs from a plain byte
// compare only between supplementary characters and U+E000..U+FFFF).
int compareUtf16(std::string_view a, std::string_view b);

// Refuses keys the key encoding cannot hold.
void checkKeyEncodable(const Key& key);

struct KeyHash {
  size_t operator()(const Key& k) const {
    return k.isInt() ? std::hash<int64_t>()(k.asInt()) : std::hash<std::string_view>()(k.text());
  }
};

}  // namespace zelvat
