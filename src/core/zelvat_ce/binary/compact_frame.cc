/*
 * Builds frames in blocks of a shared pool and takes them back. make stores a frame alone,
 * makeCompact puts a copy of the value's bytes behind it when they qualify, and giveBack returns
 * the block by the size that was recorded when the frame was adopted.
 */
#include "zelvat_ce/binary/compact_frame.h"

#include <cstring>
#include <new>
#include <string>

namespace zelvat {

static_assert(sizeof(Frame) % SlabPool::kGranule == 0 && alignof(Frame) <= SlabPool::kGranule,
              "the bytes after a frame in its block stay aligned");
static_assert(Frame::kBlockUnit == SlabPool::kGranule && SlabPool::kLargestBlock / Frame::kBlockUnit <= UINT8_MAX,
              "a frame can name the size of every pool block");

FramePtr FramePool::make(Frame frame) {
  if (number() == 0) return FramePtr::make(std::move(frame));
  void* block = pool_->allocate(sizeof(Frame));
  return adopt(new (block) Frame(std::move(frame)), sizeof(Frame));
}

FramePtr FramePool::makeCompact(Key key, Value value) {
  const uint8_t* data = nullptr;
  size_t size = 0;
  Frame::Encoded kind = Frame::Encoded::none;
  if (value.kind() == Value::Kind::text) {
    const std::string& text = value.asString();
    // A short text takes no heap block of its own anyway.
    static const size_t kInPlace = std::string().capacity();
    if (text.size() > kInPlace) {
      data = reinterpret_cast<const uint8_t*>(text.data());
      size = text.size();
      kind = Frame::Encoded::text;
    }
  } else if (value.kind() == Value::Kind::bytes) {
    data = value.asBytes().data();
    size = value.asBytes().size();
    kind = Frame::Encoded::bytes;
  }
  // Empty values and those over 448 bytes get an ordinary frame, as does every value when this
  // home has no number.
  if (kind == Frame::Encoded::none || size == 0 || size > kCompactValueLimit || number() == 0)
    return make(Frame(std::move(key), std::move(value)));
  // The bytes right after the frame, in the same block.
  size_t bytes = sizeof(Frame) + SlabPool::roundUp(size);
  auto* block = static_cast<std::byte*>(pool_->allocate(bytes));
  auto* inside = reinterpret_cast<uint8_t*>(block + sizeof(Frame));
  // data still points into value, so the bytes are copied before value goes away on return.
  std::memcpy(inside, data, size);
  return adopt(new (block) Frame(Frame::withEncodedValue(std::move(key), kind, inside, static_cast<uint32_t>(size))),
               bytes);
}

// The size is read before the destructor ends the frame. The hold on this home is given up last,
// since pool_ is needed until then.
void FramePool::giveBack(Frame* frame) noexcept {
  size_t bytes = frame->blockBytes();
  frame->~Frame();
  pool_->deallocate(frame, bytes);
  release();
}

}  // namespace zelvat
