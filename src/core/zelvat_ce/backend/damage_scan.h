#pragma once
// What is left of a box file from its first bad frame on: which byte ranges
// are damaged and must be dropped, and which good frames behind them are the
// box's own records.
//
// Bytes inside a value can read as whole frames (a file copied whole into a
// value holds a box file's frames), so a frame passing its checks proves
// nothing by itself. Good frames behind damage are taken only with evidence
// that they lie between records, not inside one:
// - from the right: the frames chain to the end of the data, or to a bad
//   frame that reaches the next such place (by its length field, or by its
//   CRC once its length field is set to end there);
// - from the left: the bad frames before them reach their first byte the
//   same way from a place known to start a frame (where the good frames
//   before the damage end) -- unless the first of those bad frames is shown
//   by its CRC to end further on, past them.
// A chain of good frames with neither (between two damaged places whose
// length fields are both broken) may be a value's contents: it is dropped
// with the damage, so it is kept in the rescue copy, never made records.
//
// Bad bytes with nothing taken behind them end the file: a torn tail (the
// start of a write a crash cut) is cut in silence, anything else is damage.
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
  // The frames it held: exactly when their lengths (or a CRC) lead from its
  // first byte to its end, otherwise only as many as are sure (at least one).
  int64_t records = 0;
  bool recordsExact = true;
};

struct DamageScanResult {
  // Damaged stretches, in file order; each keeps a rescue copy.
  std::vector<DroppedRange> dropped;
  // Where the good data ends when it ends in a torn tail, the reserve or a
  // damaged last stretch (part of `dropped`); the file's end otherwise.
  int64_t goodEnd = 0;
  // Whether the bytes from `goodEnd` on are a torn tail (cut without a copy).
  bool tornTail = false;
  // Integer keys as they read at the first bytes of the dropped frames that
  // could be told (a damaged key byte may make one up).
  std::vector<int64_t> droppedKeys;
};

class DamageScan {
 public:
  // `bytes` are the file from `fileOffset` on, where a bad frame starts.
  DamageScan(const uint8_t* bytes, size_t size, int64_t fileOffset, std::optional<uint32_t> keyCrc,
             const TypeRegistry& registry, bool lazy, bool verbatim);

  // Every good frame taken goes to `take`, in file order, with its offset in
  // the file.
  DamageScanResult run(const std::function<void(Frame&&)>& take);

 private:
  // Good frames back to back, from `begin` up to `end`, where the next one
  // would start (a bad frame, or the end of the data).
  struct Chain {
    size_t begin = 0;
    size_t end = 0;
    std::vector<Frame> frames;
    bool reachesEnd = false;  // by itself or through bad frames behind it
    bool taken = false;
  };

  // A frame passes every check at `at` (and is read into `out` when given).
  bool goodFrameAt(size_t at, std::optional<Frame>* out = nullptr);
  // The first place from `from` on where a good frame starts (read into
  // `out`); npos if none (or the scan gave up).
  size_t nextGoodFrame(size_t from, std::optional<Frame>& out);
  // Whether [at, end) is one whole frame once its length field says end - at.
  // Empty when the check would overrun the budget.
  std::optional<bool> frameWithLength(size_t at, size_t end);
  // Whether frames lead from `at` to a place in [lo, hi]: each by its length
  // field, the last also by frameWithLength. The places where they start
  // go to `starts` (when given).
  bool framesLeadTo(size_t at, size_t lo, size_t hi, std::vector<size_t>* starts = nullptr);
  // The same by length fields alone.
  bool lengthsLeadTo(size_t at, size_t lo, size_t hi, std::vector<size_t>* starts) const;
  // Whether the bytes from `at` on are the start of a frame a crash cut.
  bool tornAt(size_t at);
  // Whether [at, size_) is all zero bytes: the reserve after the data.
  bool atDataEnd(size_t at) const { return at >= dataEnd_; }
  uint32_t lengthAt(size_t at) const;
  void noteKey(size_t at, DamageScanResult& result) const;
  // Drops [begin, end): counts its frames and notes their keys.
  void drop(size_t begin, size_t end, bool toDataEnd, const std::vector<Chain*>& inside, DamageScanResult& result);

  const uint8_t* bytes_;
  size_t size_;
  size_t dataEnd_;  // where the zero bytes at the very end start
  int64_t fileOffset_;
  std::optional<uint32_t> keyCrc_;
  const TypeRegistry& registry_;
  bool lazy_;
  bool verbatim_;
  // CRCs of places that only look like frames cost time; past a budget
  // linear in the size the scan gives up and drops the rest (with its copy).
  size_t checked_ = 0;
  size_t budget_;
  bool gaveUp_ = false;
  // Where the chains of good frames begin, in file order.
  std::vector<size_t> chainBegins_;
};

}  // namespace zelvat
