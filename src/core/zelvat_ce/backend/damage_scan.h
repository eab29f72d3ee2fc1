#pragma once
// What is left of a box file from its first bad frame on: which byte ranges
// are damaged and must be dropped, and where good frames go on behind them.
// One damaged record must not hide the records after it:
// - a bad frame whose length field still leads to a good frame (or to the
//   end of the data) is dropped alone;
// - a bad frame whose length field is damaged too is dropped up to the next
//   place where a frame passes every check (length inside the file, CRC,
//   key and value decode);
// - bad bytes with no good frame after them end the file: a torn tail (the
//   end of a write a crash cut) when their length runs past the end, damage
//   otherwise; zero bytes at the very end are the appender's reserve.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "zelvat_ce/binary/frame.h"
#include "zelvat_ce/registry/type_registry.h"

namespace zelvat {

// A stretch of the box file that is dropped, offsets from the file's start.
struct DroppedRange {
  int64_t begin = 0;
  int64_t end = 0;
  int64_t records = 0;  // frames it held, as far as their lengths tell
};

struct DamageScanResult {
  // Damaged stretches, in file order; each keeps a rescue copy.
  std::vector<DroppedRange> dropped;
  // Where the good data ends when it ends in a torn tail, the reserve or a
  // damaged last stretch (part of `dropped`); the file's end otherwise.
  int64_t goodEnd = 0;
  // Whether the bytes from `goodEnd` on are a torn tail (cut without a copy).
  bool tornTail = false;
  // The highest integer key read from the first bytes of a dropped frame.
  std::optional<int64_t> highestDroppedKey;
};

class DamageScan {
 public:
  // `bytes` are the file from `fileOffset` on, where a bad frame starts.
  // Every good frame found behind damage goes to `take`, in file order,
  // with its offset in the file.
  DamageScan(const uint8_t* bytes, size_t size, int64_t fileOffset, std::optional<uint32_t> keyCrc,
             const TypeRegistry& registry, bool lazy, bool verbatim)
      : bytes_(bytes),
        size_(size),
        fileOffset_(fileOffset),
        keyCrc_(keyCrc),
        registry_(registry),
        lazy_(lazy),
        verbatim_(verbatim) {}

  DamageScanResult run(const std::function<void(Frame&&)>& take);

 private:
  // A frame passes every check at `at` (and is read into `out` when given).
  bool goodFrameAt(size_t at, std::optional<Frame>* out = nullptr);
  // The first place after `from` where a good frame starts; size_ if none.
  size_t nextGoodFrame(size_t from);
  // Reads good frames from `at` on; returns where the next bad one starts.
  size_t takeGoodFrames(size_t at, const std::function<void(Frame&&)>& take);
  // Counts the frames of [begin, end) and notes their integer keys.
  int64_t countRecords(size_t begin, size_t end, DamageScanResult& result) const;
  // Whether frame lengths lead from `at` exactly to `end`.
  bool lengthsChain(size_t at, size_t end) const;
  void noteKey(size_t at, size_t end, DamageScanResult& result) const;

  const uint8_t* bytes_;
  size_t size_;
  int64_t fileOffset_;
  std::optional<uint32_t> keyCrc_;
  const TypeRegistry& registry_;
  bool lazy_;
  bool verbatim_;
  // CRCs of places that only look like frames cost time; past a budget
  // linear in the size the scan gives up and drops the rest (with its copy).
  size_t checked_ = 0;
  bool gaveUp_ = false;
};

}  // namespace zelvat
