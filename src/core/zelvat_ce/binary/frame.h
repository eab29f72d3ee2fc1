#pragma once
// One record of a box file in memory: a key with its new value, or a
// deletion mark; lazy frames know only the key and where the frame lies.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "zelvat_ce/binary/key.h"
#include "zelvat_ce/binary/value.h"
#include "zelvat_ce/util/page_memory.h"

namespace zelvat {

struct Frame;

// The length of a frame once it is known: an optional in four bytes. The
// writer and the reader keep frames of 4 GB - 1 bytes back, so that value
// stands for none.
class FrameLength {
 public:
  constexpr FrameLength() = default;
  constexpr FrameLength(std::nullopt_t) {}
  constexpr FrameLength(uint32_t length) : length_(length) {}
  constexpr bool has_value() const { return length_ != kNone; }
  constexpr explicit operator bool() const { return has_value(); }
  constexpr uint32_t operator*() const { return length_; }
  constexpr uint32_t value_or(uint32_t otherwise) const { return has_value() ? length_ : otherwise; }
  constexpr bool operator==(const FrameLength&) const = default;

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  uint32_t length_ = kNone;
};

class FramePtr;

// Where a frame's memory goes when its last holder lets go of it: the pool
// it was carved from, or the block of a load that holds many frames. A
// frame has no room for a pointer, so it names its home by a number; 0 is
// the heap (a frame made with new). A home must outlive its frames: each
// of them holds it, as its maker does (HeldHome), and it goes with the last.
class FrameHome {
 public:
  // Takes a free number; 0 (none: frames of this home go on the heap) when
  // all are in use.
  FrameHome();
  FrameHome(const FrameHome&) = delete;
  FrameHome& operator=(const FrameHome&) = delete;
  uint8_t number() const { return number_; }
  static FrameHome* at(uint8_t number);
  // The frame's last holder let go of it: the frame lets go of its hold.
  virtual void giveBack(Frame* frame) noexcept = 0;
  // Lets go of one hold; the home goes with the last.
  void release() noexcept {
    if (holds_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 protected:
  virtual ~FrameHome();
  // A holder of `frame`, made in this home's memory (in a block of
  // `blockBytes` for a pool), which holds the home until it goes back.
  FramePtr adopt(Frame* frame, size_t blockBytes = 0);

 private:
  uint8_t number_;
  std::atomic<size_t> holds_{1};  // the maker's and one per frame
};

// A maker's hold of the home it made.
template <typename Home>
class HeldHome {
 public:
  template <typename... Args>
  explicit HeldHome(Args&&... args) : home_(new Home(std::forward<Args>(args)...)) {}
  ~HeldHome() { home_->release(); }
  HeldHome(const HeldHome&) = delete;
  HeldHome& operator=(const HeldHome&) = delete;
  Home* operator->() const { return home_; }
  Home& operator*() const { return *home_; }

 private:
  Home* home_;
};

// The fields are ordered so that a frame takes as little room as it can: a
// box keeps one per entry. A made value lives in a block of its own: most
// frames keep theirs encoded (every frame of the storage worker), and an
// empty value in place would cost them 48 bytes each. One word points to
// either: a frame's value is made from its encoded bytes at most once, and
// then the bytes are no longer read.
struct Frame {
  // How a value left encoded becomes a Value on first read.
  enum class Encoded : uint8_t { none, text, bytes };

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
  FrameLength length;  // total bytes, once written or read

 private:
  uint32_t encodedSize_ = 0;
  // Holders (FramePtr); the frame goes back to its home at 0.
  mutable std::atomic<uint32_t> holders_{0};

 public:
  bool deleted : 1 = false;
  bool lazy : 1 = false;

 private:
  mutable Encoded encoded_ = Encoded::none;
  uint8_t home_ = 0;         // FrameHome number, 0: the heap
  uint8_t blockUnits_ = 0;   // size of the frame's pool block, in 8 bytes

 public:
  Frame(Key k, Value v, FrameLength len = {}, int64_t off = -1)
      : key(std::move(k)), offset(off), length(len) {
    value_.made = new std::optional<Value>(std::move(v));
  }
  ~Frame() { dropValue(); }
  static Frame deletion(Key k, FrameLength len = {}) {
    Frame f(std::move(k));
    f.deleted = true;
    f.length = len;
    return f;
  }
  static Frame lazyFrame(Key k, FrameLength len = {}, int64_t off = -1) {
    Frame f(std::move(k));
    f.lazy = true;
    f.length = len;
    f.offset = off;
    return f;
  }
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
  // Copies and moves take the contents: a frame's holders and where its
  // memory goes stay with the frame.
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
  // made now and kept, in the word that pointed to the bytes: not for a
  // frame that another thread reads at the same time (reads of a box use
  // copyValue instead).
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
  // The number of the frame's home (0: the heap) and, for a pool block,
  // the block's size.
  uint8_t home() const { return home_; }
  size_t blockBytes() const { return size_t{blockUnits_} * kBlockUnit; }
  // Pool blocks are sized in steps of this (SlabPool::kGranule).
  static constexpr size_t kBlockUnit = 8;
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
  void retain() const noexcept { holders_.fetch_add(1, std::memory_order_relaxed); }
  void release() const noexcept {
    if (holders_.fetch_sub(1, std::memory_order_acq_rel) == 1) goHome();
  }
  void goHome() const noexcept;
  void placeIn(uint8_t home, size_t blockBytes) {
    home_ = home;
    blockUnits_ = static_cast<uint8_t>(blockBytes / kBlockUnit);
  }
  friend class FramePtr;
  friend class FrameHome;
};

// A holder of a frame, as a shared pointer is of its object, in one word:
// the frame keeps the count (a box keeps a frame and an index node holding
// it per entry, and a shared pointer's count block and second word cost
// 32 bytes of each entry).
class FramePtr {
 public:
  constexpr FramePtr() noexcept = default;
  constexpr FramePtr(std::nullptr_t) noexcept {}
  FramePtr(const FramePtr& other) noexcept : FramePtr(other.frame_) {}
  FramePtr(FramePtr&& other) noexcept : frame_(std::exchange(other.frame_, nullptr)) {}
  FramePtr& operator=(FramePtr other) noexcept {
    std::swap(frame_, other.frame_);
    return *this;
  }
  ~FramePtr() {
    if (frame_) frame_->release();
  }
  // A frame of its own on the heap.
  template <typename... Args>
  static FramePtr make(Args&&... args) {
    return FramePtr(new Frame(std::forward<Args>(args)...));
  }

  Frame* get() const noexcept { return frame_; }
  Frame& operator*() const noexcept { return *frame_; }
  Frame* operator->() const noexcept { return frame_; }
  explicit operator bool() const noexcept { return frame_ != nullptr; }
  void reset() noexcept { FramePtr().swap(*this); }
  void swap(FramePtr& other) noexcept { std::swap(frame_, other.frame_); }
  bool operator==(const FramePtr& other) const noexcept { return frame_ == other.frame_; }
  bool operator==(std::nullptr_t) const noexcept { return frame_ == nullptr; }

 private:
  // Holds `frame`, which its home (or make) gives the holder count to.
  explicit FramePtr(Frame* frame) noexcept : frame_(frame) {
    if (frame_) frame_->retain();
  }
  friend class FrameHome;

  Frame* frame_ = nullptr;
};
// Many frames side by side, as a box file's frames are read at open.
using FrameChunk = std::vector<Frame, PageAllocator<Frame>>;

}  // namespace zelvat
