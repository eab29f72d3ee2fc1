#pragma once
// What is left of a box file from its first bad frame on: which byte ranges
// are damaged and must be dropped, and which good frames behind them are the
// box's own records.
//
// Bytes inside a value can read as whole frames (a file copied whole into a
// value holds a box file's frames, and a caller's name can be made of them),
// so a frame that passes its checks proves nothing by itself. The scan keeps
// three promises, in this order: nothing acknowledged is lost (what is not
// taken is dropped, and every dropped stretch is kept in the rescue copy);
// nothing is made up (a run of good frames is taken only with evidence that
// it lies between records, not inside one: where that evidence is not
// certain, the run is dropped with the damage); then every record that can
// be shown without breaking either is shown.
//
// A frame found inside the extent another record claims is never read as a
// record unless that record's extent is proven to end before it. A bad
// frame's length field proves nothing by itself: bytes put in or taken out
// inside a record leave it as it was and move the record's end (and the
// frames its value holds) anywhere behind. Its CRC proves where it ends:
// once its length field is set there (the length field alone damaged), or
// once one of its bits is flipped back (a bit flipped in place).
//
// Runs (good frames back to back) behind the damage are taken by two rules:
// - a run led to from a frame start (the bad frame the scan begins at, or the
//   end of a run taken) by the length fields of the bad frames between, each
//   with its end proven by its CRC: its frames are records;
// - the run that reaches the end of the data without a break (the file's
//   last record ends there; a run a cut frame follows does not: that frame
//   may be one its value holds), unless a record's head before it, behind
//   the last place a frame surely starts, claims it: a head claims the run
//   unless its end is proven to lie at the run or before it, by its CRC or
//   by its length leading exactly onto the run's first frame (its length,
//   the frames behind it and the end of the data agree). Where they
//   disagree (its length leads over or into the run, or ends short of it
//   in bytes where no frame starts), the run may be frames its value holds.
//   A head that no length field leads to (damage before it) claims the same
//   way where its value's count agrees with its length, or else with a
//   length no longer than the file, no eight zero bytes after its key (no
//   value starts so) and, where its length ends inside the data, an integer
//   key a write behind the damage could have. A torn write holds no good
//   frame: a head with a run behind it is none.
// A run between two damaged places that no proven length leads to is
// dropped: its records are kept in the copy, never made up. And nothing
// read behind the damage changes or deletes a record read before it (frames
// a value holds, a copy of earlier records, often do): a run holding a frame
// with the key of a record read before the damage, or of a good frame of a
// run before it (taken or not), is dropped too; its own keys then count for
// no later run.
//
// Bad bytes with nothing taken behind them end the file: a torn tail (the
// start of a write a crash cut, with no good frame in it) is cut in silence,
// anything else is damage.
#include <cstddef>
#include <algorithm>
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
  // first byte to its end, otherwise only as many as are sure: its first
  // frame when that reads as one (bytes put in between frames are none), and
  // the frames the length fields lead to from there.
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
  // The integer keys of the frames in the dropped stretches that pass every
  // check, with the offsets in the file they start at, in file order.
  struct SoundKey {
    int64_t at = 0;
    int64_t key = 0;
  };
  std::vector<SoundKey> soundKeys;
  // How many frames that pass every check lie in the dropped stretches
  // (intact records may be among them), and whether the scan gave up before
  // it looked at all of the rest (then how many is not known).
  int64_t soundDropped = 0;
  bool gaveUp = false;
};

// The keys not to hand out again after the damage: every key in
// `droppedKeys`, and the keys a damage hid between the box's highest key
// (`highest`, after the frames taken are loaded) and those of the sound
// frames in the copy. Keys are handed out rising in file order, so the
// records whose heads a zeroed page took had the keys between; such a gap is
// filled only where the bytes before the sound frame could hold that many
// records (a key far beyond, which a value's bytes can make up, reserves
// itself alone): the work is linear in the dropped bytes.
std::vector<int64_t> keysToReserve(const DamageScanResult& result, int64_t highest);

class DamageScan {
 public:
  // `bytes` are the file from `fileOffset` on, where a bad frame starts;
  // `readBefore` tells whether a key has a record read before it.
  DamageScan(const uint8_t* bytes, size_t size, int64_t fileOffset, std::optional<uint32_t> keyCrc,
             const TypeRegistry& registry, bool lazy, bool verbatim, std::function<bool(const Key&)> readBefore);

  // Every good frame taken goes to `take`, in file order, with its offset in
  // the file.
  DamageScanResult run(const std::function<void(Frame&&)>& take);

 private:
  static constexpr size_t kNowhere = SIZE_MAX;

  // Good frames back to back, from `begin` up to `end`, where the next one
  // would start (a bad frame, or the end of the data).
  struct Chain {
    size_t begin = 0;
    size_t end = 0;
    std::vector<Frame> frames;
    // Frames before this one lie inside the bad frame before the run that
    // the length fields lead from a frame start exactly to this one.
    size_t firstTaken = 0;
    bool taken = false;
    size_t frameStart(size_t i) const;
  };
  // Where the bad frames' length fields lead from a place where a frame
  // starts: the places they start at, and where they stop.
  struct Walk {
    std::vector<size_t> steps;
    std::vector<size_t> ends;  // of each (kNowhere for no frame's length)
    // Whether each ends there for sure: its CRC says so (see endOfBadFrame).
    // Otherwise only its length field does, which bytes put in or taken out
    // inside it leave as it was.
    std::vector<bool> proven;
    size_t chain = kNowhere;  // the run they lead exactly to a frame of
    size_t frame = 0;         // (its first, or one inside it)
    bool allProven() const { return std::find(proven.begin(), proven.end(), false) == proven.end(); }
  };
  // Where a bad frame ends, and whether its CRC proves it.
  struct BadEnd {
    size_t at = kNowhere;
    bool proven = false;
  };

  // A frame passes every check at `at` (and is read into `out` when given).
  bool goodFrameAt(size_t at, std::optional<Frame>* out = nullptr);
  // The first place from `from` on where a good frame starts (read into
  // `out`); npos if none (or the scan gave up).
  size_t nextGoodFrame(size_t from, std::optional<Frame>& out);
  void findChains();
  // Whether [at, end) is one whole frame once its length field says end - at.
  // Empty when the check would overrun the budget.
  std::optional<bool> frameWithLength(size_t at, size_t end);
  // Whether [at, end), as its length field says, is one whole frame but for
  // one bit flipped in place. Empty when the check would overrun the budget.
  std::optional<bool> oneBitFromWhole(size_t at, size_t end);
  // Where the bad frame at `at` ends: where its CRC says when its length
  // field alone is damaged (a run's start, the end of the data, or where the
  // field leads with one bit flipped back) or when one bit in it is flipped
  // (proven then), else where its length field leads (not proven: bytes put
  // in or taken out inside it move its end, not its length field);
  // kNowhere when that is no frame's length.
  BadEnd endOfBadFrame(size_t at);
  // Follows the bad frames from `from` by where they end (see Walk).
  Walk walkFrom(size_t from);
  // Whether the bytes from `at` on are the start of a frame a crash cut.
  bool tornAt(size_t at);
  // Whether a record's head before `chain` (from `from`, where a frame
  // surely starts, on: one the walks lead to, or a head no length field
  // leads to) claims it: its end is not proven to lie at the run or before
  // it, so the run may be a value's. `fromKnown` is the walk from `from`.
  bool claimed(size_t from, const Chain& chain, const std::vector<const Walk*>& walks, const Walk& fromKnown);
  // Whether the bytes at `at` read as the start of a frame: a length field,
  // and a key's type and bytes (a text key's count of them).
  bool headAt(size_t at) const;
  // Whether the head at `at` holds a text or a byte list whose count agrees
  // with its length: a record's head as far as its bytes can tell.
  bool valueAgrees(size_t at) const;
  // Whether [at, end) is all zero bytes to the end: the reserve after the data.
  bool atDataEnd(size_t at) const { return at >= dataEnd_; }
  uint32_t lengthAt(size_t at) const;
  // The integer key of a frame that starts at `at`, if it reads as one.
  std::optional<int64_t> intKeyAt(size_t at) const;
  // The run that starts at `at`, or kNowhere; the run whose bytes hold `at`.
  size_t chainStartingAt(size_t at) const;
  // Which of the run's frames starts at `at`, or kNowhere.
  static size_t frameAt(const Chain& chain, size_t at);
  size_t chainHolding(size_t at) const;

  void noteKey(size_t at, DamageScanResult& result) const;
  // Notes the keys of the frames from `at` on, led to by their length
  // fields, up to `end`.
  void noteKeysFrom(size_t at, size_t end, DamageScanResult& result) const;
  // Drops [begin, end): counts its frames and notes their keys.
  void drop(size_t begin, size_t end, bool toDataEnd, DamageScanResult& result);

  const uint8_t* bytes_;
  size_t size_;
  size_t dataEnd_;  // where the zero bytes at the very end start
  int64_t fileOffset_;
  std::optional<uint32_t> keyCrc_;
  const TypeRegistry& registry_;
  bool lazy_;
  bool verbatim_;
  std::function<bool(const Key&)> readBefore_;
  // CRCs of places that only look like frames cost time; past a budget
  // linear in the size the scan gives up and drops the rest (with its copy).
  size_t checked_ = 0;
  size_t budget_;
  bool gaveUp_ = false;
  // The runs of good frames behind the bad one, in file order.
  std::vector<Chain> chains_;
};

}  // namespace zelvat
