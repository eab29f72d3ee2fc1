#pragma once
// The frames of one box, made in its pool of small blocks (slab_pool.h):
// the frame of a written entry with its text or encoded bytes copied into
// the same block, kept encoded (Frame::withEncodedValue), instead of a frame
// and a heap block for the value. Pool memory comes in large chunks, where
// heap blocks kept by a box make the heap grow a page at a time, and every
// fresh page costs a fault (on a virtual machine about as dear as the write
// itself).
#include <cstddef>
#include <memory>

#include "zelvat_ce/binary/frame.h"
#include "zelvat_ce/util/slab_pool.h"

namespace zelvat {

// Longer values stay in a frame of their own, made.
inline constexpr size_t kCompactValueLimit = 448;

// The home of the frames made for one box (held by its keystore through a
// HeldHome). Each of its frames holds it too, so a frame may outlive the
// box (a reader, a compaction). Frames come from the heap when all home
// numbers are taken.
class FramePool final : public FrameHome {
 public:
  explicit FramePool(std::shared_ptr<SlabPool> pool) : pool_(std::move(pool)) {}
  // A frame with the contents of `frame`.
  FramePtr make(Frame frame);
  // A frame of `key` and `value`; kept encoded when the value is a text
  // longer than a string holds in place, or a byte list, of at most
  // kCompactValueLimit bytes.
  FramePtr makeCompact(Key key, Value value);
  void giveBack(Frame* frame) noexcept override;

 private:
  ~FramePool() override = default;

  std::shared_ptr<SlabPool> pool_;
};

}  // namespace zelvat
