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

// A text of up to 22 bytes (most keys) is kept in the key itself: a box
// keeps one key per entry, and a heap block for each cost 32 bytes and a
// page fault every 128 keys. A key takes 24 bytes.
class Key {
 public:
  Key() : kind_(Kind::integer) { setInt(0); }
  Key(int v) : Key(int64_t{v}) {}
  Key(int64_t v) : kind_(Kind::integer) { setInt(v); }
  Key(uint32_t v) : Key(int64_t{v}) {}
  Key(const char* v) : Key(std::string_view(v)) {}
  Key(const std::string& v) : Key(std::string_view(v)) {}
  Key(std::string_view v) { setText(v); }
  Key(const Key& o) {
    if (o.kind_ == Kind::integer) {
      kind_ = Kind::integer;
      setInt(o.intValue());
    } else {
      setText(o.text());
    }
  }
  Key(Key&& o) noexcept : kind_(o.kind_), inPlaceSize_(o.inPlaceSize_) {
    std::memcpy(storage_, o.storage_, sizeof storage_);
    o.kind_ = Kind::integer;
    o.setInt(0);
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
      std::memcpy(storage_, o.storage_, sizeof storage_);
      o.kind_ = Kind::integer;
      o.setInt(0);
    }
    return *this;
  }
  ~Key() { freeText(); }

  bool isInt() const { return kind_ == Kind::integer; }
  bool isString() const { return kind_ != Kind::integer; }
  int64_t asInt() const { return isInt() ? intValue() : 0; }
  // The text of a text key (empty for an integer key), without a copy.
  std::string_view text() const {
    if (kind_ == Kind::inPlace) return std::string_view(storage_, inPlaceSize_);
    if (kind_ == Kind::onHeap) return std::string_view(heapData(), heapSize());
    return {};
  }
  std::string asString() const { return std::string(text()); }
  std::string toString() const;

  bool operator==(const Key& o) const {
    if (isInt() != o.isInt()) return false;
    return isInt() ? intValue() == o.intValue() : text() == o.text();
  }

 private:
  static constexpr size_t kInPlace = 22;
  enum class Kind : uint8_t { integer, inPlace, onHeap };
  void setText(std::string_view v) {
    if (v.size() <= kInPlace) {
      kind_ = Kind::inPlace;
      inPlaceSize_ = static_cast<uint8_t>(v.size());
      if (!v.empty()) std::memcpy(storage_, v.data(), v.size());
    } else {
      kind_ = Kind::onHeap;
      char* data = new char[v.size()];
      std::memcpy(data, v.data(), v.size());
      auto size = static_cast<uint32_t>(v.size());
      std::memcpy(storage_, &data, sizeof data);
      std::memcpy(storage_ + sizeof data, &size, sizeof size);
    }
  }
  void freeText() {
    if (kind_ == Kind::onHeap) delete[] heapData();
  }
  int64_t intValue() const {
    int64_t v;
    std::memcpy(&v, storage_, sizeof v);
    return v;
  }
  void setInt(int64_t v) { std::memcpy(storage_, &v, sizeof v); }
  char* heapData() const {
    char* data;
    std::memcpy(&data, storage_, sizeof data);
    return data;
  }
  uint32_t heapSize() const {
    uint32_t size;
    std::memcpy(&size, storage_ + sizeof(char*), sizeof size);
    return size;
  }

  // An integer, the text in place, or a heap text's address and size
  // (read and written bytewise, so the kind and size fit beside them).
  alignas(8) char storage_[kInPlace];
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
