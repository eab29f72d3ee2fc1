#pragma once
// What is left of a box file from its first bad frame on: which byte ranges
// are damaged and must be dropped, and which good frames behind them are the
// box's own records.
//
// Bytes inside a value can read as whole frames (a file copied whole into a
// value holds a box file's frames), so a frame passing its checks proves
// nothing by itself. Good frames behind damage are looked at as chains
// (good frames back to back), and a chain is taken only with evidence that
// it lies between records, not inside one:
// - from the left: the bad frames before it reach its first byte from a
//   place known to start a frame (by their length fields, or by the CRC of
//   a frame once its length field is set to end there);
// - from the right: the frames chain to the end of the data, or to a bad
//   frame that reaches the next such place;
// - by keys, where the records ascend by integer key in file order (see
//   key_order.h): it keeps that order with the records before and behind
//   it, and holds two records or is led into by the record before it or
//   followed by the next one.
// Against that stands what says a chain lies inside a value: a frame before
// it whose length field leads over it to where a frame starts or past the
// end of the file (the file cut inside that value), and keys out of the
// order of the records around it.
// A chain without evidence (between two damaged places whose length fields
// are both broken, where keys say nothing) may be a value's contents: it is
// dropped with the damage, so it is kept in the rescue copy, never made
// records.
//
// Bad bytes with nothing taken behind them end the file: a torn tail (the
// start of a write a crash cut) is cut in silence, anything else is damage.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "zelvat_ce/backend/key_order.h"
#include "zelvat_ce/binary/frame.h"
#include "zelvat_ce/registry/type_registry.h"

namespace zelvat {

// A stretch of the box file that is dropped, offsets from the file's start.
struct DroppedRange {
  int64_t begin = 0;
  int64_t end = 0;
  // The frames it held: exactly when their lengths (or a CRC) lead from its
  // first byte to its end, otherwise only as many as are sure: its first
  // frame when that reads as one (bytes put in between frames are none).
  int64_t records = 0;
  bool recordsExact = true;
  // When not exact: the integer key its first frame reads with (a record
  // that is there after all, or of which a later one is, was not lost).
  std::optional<int64_t> firstKey = std::nullopt;
};

struct DamageScanResult {
  // Damaged stretches, in file order; each keeps a rescue copy.
  std::vector<DroppedRange> dropped;
  // Where the good data ends when it ends in a torn tail, the reserve or a
  // damaged last stretch (part of `dropped`); the file's end otherwise.
  int64_t goodEnd = 0;
  // Whether the bytes from `goodEnd` on are a torn tail (cut without a copy).
  bool tornTail = false;
  // Integer keys read anywhere in the dropped stretches: at the first bytes
  // of the frames that could be told there (a damaged key byte may make one
  // up) and in the good frames they hold.
  std::vector<int64_t> droppedKeys;
};

// The frames before the damage, as far as the scan needs them.
struct FramesBefore {
  size_t count = 0;
  // The integer keys of the last of them, in file order (-1 for a text key).
  std::vector<int64_t> lastKeys;
};

class DamageScan {
 public:
  // `bytes` are the file from `fileOffset` on, where a bad frame starts.
  DamageScan(const uint8_t* bytes, size_t size, int64_t fileOffset, std::optional<uint32_t> keyCrc,
             const TypeRegistry& registry, bool lazy, bool verbatim, FramesBefore before = {});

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
    bool endsData = false;    // by itself, or a frame cut short behind it
    bool taken = false;
    // Its frames that are no deletion.
    size_t records() const {
      return static_cast<size_t>(std::count_if(frames.begin(), frames.end(), [](const Frame& f) { return !f.deleted; }));
    }
  };
  // What the keys say of the chains (see key_order.h).
  struct KeyEvidence {
    bool applies = false;  // the records ascend by key
    std::optional<int64_t> keyBefore;
    std::vector<ChainKeys> keys;
    KeyRun loose, tight;
    std::vector<bool> misplaced;  // out of order: no record
    std::vector<bool> doubtful;   // claimed by the record behind a chain in order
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
  // Whether the frame at `at`, right behind `chain`, is a frame cut short by
  // the end of the file: it runs past it and its key reads as one that
  // follows the chain's.
  bool cutAt(size_t at, const Chain& chain) const;
  // Whether [at, size_) is all zero bytes: the reserve after the data.
  bool atDataEnd(size_t at) const { return at >= dataEnd_; }
  uint32_t lengthAt(size_t at) const;
  // The integer key of a frame that starts at `at`, if it reads as one.
  std::optional<int64_t> intKeyAt(size_t at) const;
  // Counts a place searched against the budget; past it the scan gives up.
  bool overBudget();
  // Whether a frame with `key` (if it reads as an integer key) may be a
  // record: where keys ascend, its key is among the records'.
  bool amongRecords(std::optional<int64_t> key) const;
  // The chain whose bytes hold `at`, or nullptr.
  const Chain* chainAt(size_t at) const;
  // Whether a chain begins at `at`.
  bool chainStartsAt(size_t at) const;

  KeyEvidence keyEvidence();
  // Whether a length field at `from` that ends at `end` ends where a frame
  // starts: a chain, the end of the data, or (led on by bad frames' length
  // fields) one of those; or, for the first, past the end of the file
  // (`pastEndOk`) when it reads as a frame whose key is among the records'.
  bool endsWhereAFrameStarts(size_t from, size_t end, bool pastEndOk) const;
  // Whether the bad frames from `at`, where a frame surely starts, claim
  // the bytes of `chain`: their length fields lead over its first byte to
  // where a frame starts, or (the first of them) past the end of the file
  // unless the chain goes on in order from the records before (`inOrder`:
  // then its length field may be what is damaged).
  bool covered(size_t at, const Chain& chain, bool inOrder) const;
  // Whether a frame that starts between `known` and `chain` (not inside a
  // good frame) reads as one whose length field leads over the chain
  // exactly to where a frame starts.
  bool heldFromBehind(size_t known, const Chain& chain);
  // Whether the keys take chain `k` (none of the other evidence holding):
  // in order, with room for its keys between the records around it, and
  // two records, or one led into or followed by its neighbours' keys.
  bool takenByKeys(size_t k, size_t known, const KeyEvidence& keys);

  void noteKey(size_t at, DamageScanResult& result) const;
  // Notes the keys of the frames from `at` on, led to by their length
  // fields, up to `end`.
  void noteKeysFrom(size_t at, size_t end, DamageScanResult& result) const;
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
  FramesBefore before_;
  // CRCs of places that only look like frames cost time; past a budget
  // linear in the size the scan gives up and drops the rest (with its copy).
  size_t checked_ = 0;
  size_t budget_;
  bool gaveUp_ = false;
  // The chains of good frames behind the bad one, in file order.
  std::vector<Chain> chains_;
  // Where the records ascend by key: the keys they span.
  std::optional<std::pair<int64_t, int64_t>> keyRange_;
};

}  // namespace zelvat
