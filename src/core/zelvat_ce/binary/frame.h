#pragma once
// One record of a box file in memory: a key with its new value, or a
// deletion mark; lazy frames know only the key and where the frame lies.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelvat_ce/binary/key.h"
#include "zelvat_ce/binary/value.h"
#include "zelvat_ce/util/page_memory.h"

namespace zelvat {

// The fields are ordered so that a frame takes as little room as it can: a
// box keeps one per entry. A made value lives in a block of its own: most
// frames keep theirs encoded (every frame of the storage worker), and an
// empty value in place would cost them 48 bytes each. One word points to
// either: a frame's value is made from its encoded bytes at most once, and
// then the bytes are no longer read.
struct Frame {
  Key key;
  int64_t offset = -1;  // first byte in the box file, -1 when in none

 private:
  // With encoded_ none: null, or an engaged value owned by the frame.
  // Otherwise: the encoded bytes.
  mutable union {
    std::optional<Value>* made;
    const uint8_t* bytes;
  } value_{nullptr};

 public:
  std::optional<uint32_t> length;  // total bytes, once written or read

 private:
  uint32_t encodedSize_ = 0;

 public:
  bool deleted = false;
  bool lazy = false;

  Frame(Key k, Value v, std::optional<uint32_t> len = std::nullopt, int64_t off = -1)
      : key(std::move(k)), offset(off), length(len) {
    value_.made = new std::optional<Value>(std::move(v));
  }
  ~Frame() { dropValue(); }
  static Frame deletion(Key k, std::optional<uint32_t> len = std::nullopt) {
    Frame f(std::move(k));
    f.deleted = true;
    f.length = len;
    return f;
  }
  static Frame lazyFrame(Key k, std::optional<uint32_t> len = std::nullopt, int64_t off = -1) {
    Frame f(std::move(k));
    f.lazy = true;
    f.length = len;
    f.offset = off;
    return f;
  }
  // How a value left encoded becomes a Value on first read.
  enum class Encoded : uint8_t { none, text, bytes };
  // A frame whose value stays in `bytes` (already checked: a text's UTF-8, or
  // a verbatim value's bytes) until it is first read. The bytes must live as
  // long as the frame does; copies of the frame carry the made value.
  static Frame withEncodedValue(Key k, Encoded kind, const uint8_t* bytes, uint32_t size) {
    Frame f(std::move(k));
    f.encoded_ = kind;
    f.value_.bytes = bytes;
    f.encodedSize_ = size;
    return f;
  }
  // A copy carries the made value; the original stays as it is.
  Frame(const Frame& o) : key(o.key), offset(o.offset), length(o.length), deleted(o.deleted), lazy(o.lazy) {
    if (o.hasValue()) value_.made = new std::optional<Value>(o.copyValue());
  }
  Frame& operator=(const Frame& o) {
    if (this != &o) *this = Frame(o);
    return *this;
  }
  Frame(Frame&& o) noexcept
      : key(std::move(o.key)),
        offset(o.offset),
        value_(std::exchange(o.value_, {nullptr})),
        length(o.length),
        encodedSize_(o.encodedSize_),
        deleted(o.deleted),
        lazy(o.lazy),
        encoded_(std::exchange(o.encoded_, Encoded::none)) {}
  Frame& operator=(Frame&& o) noexcept {
    if (this != &o) {
      dropValue();
      key = std::move(o.key);
      offset = o.offset;
      value_ = std::exchange(o.value_, {nullptr});
      length = o.length;
      encodedSize_ = o.encodedSize_;
      deleted = o.deleted;
      lazy = o.lazy;
      encoded_ = std::exchange(o.encoded_, Encoded::none);
    }
    return *this;
  }

  // Absent in a deletion frame and in a lazy frame. In a verbatim frame the
  // encoded value (type id and payload) as bytes. A value still encoded is
  // made now and kept (reads of a box use copyValue instead).
  const std::optional<Value>& value() const {
    if (encoded_ != Encoded::none) makeValue();
    return value_.made ? *value_.made : kNoValue;
  }
  bool hasValue() const { return encoded_ != Encoded::none || value_.made; }
  // The value, or null when there is none. A value still encoded is made for
  // this call only: reading a box does not keep a second copy of every
  // value it reads beside the encoded one.
  Value copyValue() const;
  // The encoded value (none when the frame holds a made value or none).
  Encoded encodedKind() const { return encoded_; }
  const uint8_t* encodedData() const { return encoded_ != Encoded::none ? value_.bytes : nullptr; }
  uint32_t encodedSize() const { return encodedSize_; }
  // Frees the value of a frame nobody reads any more.
  void dropValue() {
    if (encoded_ == Encoded::none) delete value_.made;
    value_.made = nullptr;
    encoded_ = Encoded::none;
  }
  // A deletion frame stays as it is; any other becomes a lazy frame at the same place.
  Frame toLazy() const { return deleted ? *this : lazyFrame(key, length, offset); }

  // Offset and the lazy mark take no part in equality.
  bool operator==(const Frame& o) const {
    return key == o.key && hasValue() == o.hasValue() && copyValue() == o.copyValue() && length == o.length &&
           deleted == o.deleted;
  }
  std::string toString() const;

 private:
  explicit Frame(Key k) : key(std::move(k)) {}
  static const std::optional<Value> kNoValue;
  Value madeValue() const;
  void makeValue() const;

  mutable Encoded encoded_ = Encoded::none;
};

using FramePtr = std::shared_ptr<Frame>;
// Many frames side by side, as a box file's frames are read at open.
using FrameChunk = std::vector<Frame, PageAllocator<Frame>>;

}  // namespace zelvat
