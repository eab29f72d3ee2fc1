/*
 * Returns frames to their memory and turns encoded bytes into a Value. A home registers in a table
 * under a number from 1 to 255, which adopt() writes into the frame; when the last holder lets go,
 * goHome() looks the home up by it, or deletes the frame if it is 0. makeValue() keeps its result
 * in the frame, while copyValue() leaves the frame unchanged.
 */
#include "zelvat_ce/binary/frame.h"

#include <array>
#include <mutex>

namespace zelvat {

namespace {
// Homes by number; 0 stays empty (the heap).
std::array<std::atomic<FrameHome*>, 256> homes{};
// Keeps two homes from picking the same free slot; at() reads the table without it.
std::mutex homesMutex;
}  // namespace

FrameHome::FrameHome() : number_(0) {
  std::lock_guard lock(homesMutex);
  for (size_t n = 1; n < homes.size(); ++n)
    if (!homes[n].load(std::memory_order_relaxed)) {
      homes[n].store(this, std::memory_order_release);
      number_ = static_cast<uint8_t>(n);
      return;
    }
}

FrameHome::~FrameHome() {
  if (number_ == 0) return;
  std::lock_guard lock(homesMutex);
  homes[number_].store(nullptr, std::memory_order_release);
}

FrameHome* FrameHome::at(uint8_t number) { return homes[number].load(std::memory_order_acquire); }

FramePtr FrameHome::adopt(Frame* frame, size_t blockBytes) {
  frame->placeIn(number_, blockBytes);
  holds_.fetch_add(1, std::memory_order_relaxed);
  return FramePtr(frame);
}

void Frame::goHome() const noexcept {
  auto* self = const_cast<Frame*>(this);
  if (home_ == 0) {
    delete self;
  } else {
    FrameHome::at(home_)->giveBack(self);
  }
}

const std::optional<Value> Frame::kNoValue;

Value Frame::madeValue() const {
  const uint8_t* bytes = value_.bytes;
  if (encoded_ == Encoded::text) return Value(std::string(reinterpret_cast<const char*>(bytes), encodedSize_));
  return Value::bytes(std::vector<uint8_t>(bytes, bytes + encodedSize_));
}

void Frame::makeValue() const {
  // Built before encoded_ and value_ change, since madeValue() reads both; if this throws, the
  // frame is still encoded.
  auto* made = new std::optional<Value>(madeValue());
  encoded_ = Encoded::none;
  value_.made = made;
}

Value Frame::copyValue() const {
  if (encoded_ != Encoded::none) return madeValue();
  return value_.made ? **value_.made : Value();
}

std::string Frame::toString() const {
  std::string len = length ? std::to_string(*length) : "null";
  if (deleted) return "Frame.deleted(key: " + key.toString() + ", length: " + len + ")";
  if (lazy)
    return "Frame.lazy(key: " + key.toString() + ", length: " + len + ", offset: " + std::to_string(offset) + ")";
  return "Frame(key: " + key.toString() + ", value: " + (hasValue() ? copyValue().toString() : "null") + ", length: " + len +
         ", offset: " + std::to_string(offset) + ")";
}

}  // namespace zelvat
