#pragma once
// The frame of a written entry with its text or encoded bytes copied into
// the same block as the frame and kept encoded (Frame::withEncodedValue):
// one block from the box's pool instead of a frame and a heap block for the
// value. Pool memory comes in large chunks, where heap blocks kept by a box
// make the heap grow a page at a time, and every fresh page costs a fault
// (on a virtual machine about as dear as the write itself).
#include <cstddef>
#include <memory>

#include "zelvat_ce/binary/frame.h"
#include "zelvat_ce/util/slab_pool.h"

namespace zelvat {

// Longer values stay in a frame of their own, made.
inline constexpr size_t kCompactValueLimit = 448;

// A frame of `key` and `value` from `pool`; kept encoded when the value is
// a text longer than a string holds in place, or a byte list, of at most
// kCompactValueLimit bytes.
FramePtr makeCompactFrame(const std::shared_ptr<SlabPool>& pool, Key key, Value value);

}  // namespace zelvat
