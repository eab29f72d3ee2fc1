#include "zelvat_ce/backend/damage_scan.h"

#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "helper/string_utils.h"
#include "zelvat_ce/backend/storage_backend.h"
#include "zelvat_ce/binary/binary_reader.h"
#include "zelvat_ce/binary/little_endian.h"
#include "zelvat_ce/util/crc32.h"

namespace zelvat {

namespace {
constexpr size_t kNoFrame = SIZE_MAX;
// A frame is at least its length field, a key of two bytes and its CRC.
constexpr size_t kLeastFrame = 10;
// Bad frames in a row that their length fields may lead through.
constexpr int kMostSteps = 64;
// A stretch up to this size is searched at every place for where a frame
// whose length field is damaged ends, or for a frame that leads to a chain.
constexpr size_t kSearchedStretch = 64 * 1024;
// Above this many chains keys are not looked at (the runs cost the square).
constexpr size_t kMostChainsByKeys = 4096;
// The unit in which a write makes a file longer.
int64_t filePage() { return ::sysconf(_SC_PAGESIZE); }

// Whether `key` reads and lies among the keys from `lo` to `hi` or next to
// them: a record written again a little below, the next record above.
bool keyNear(std::optional<int64_t> key, int64_t lo, int64_t hi) {
  return key && *key >= lo - kKeySlack && *key <= hi + kKeySlack + 1;
}

// Where a search for frames before `at` starts: at most a searched stretch
// before it, not before `lo`.
size_t searchStart(size_t lo, size_t at) { return at - lo > kSearchedStretch ? at - kSearchedStretch : lo; }
}  // namespace

DamageScan::DamageScan(const uint8_t* bytes, size_t size, int64_t fileOffset, std::optional<uint32_t> keyCrc,
                       const TypeRegistry& registry, bool lazy, bool verbatim, FramesBefore before)
    : bytes_(bytes),
      size_(size),
      dataEnd_(size),
      fileOffset_(fileOffset),
      keyCrc_(keyCrc),
      registry_(registry),
      lazy_(lazy),
      verbatim_(verbatim),
      before_(std::move(before)),
      budget_(16 * size + 64 * 1024) {
  while (dataEnd_ > 0 && bytes_[dataEnd_ - 1] == 0) --dataEnd_;
}

uint32_t DamageScan::lengthAt(size_t at) const { return at + 4 <= size_ ? readLe32(bytes_ + at) : 0; }

std::optional<int64_t> DamageScan::intKeyAt(size_t at) const {
  // Type byte 0 and four bytes.
  if (at + 9 > size_ || bytes_[at + 4] != 0) return std::nullopt;
  return readLe32(bytes_ + at + 5);
}

bool DamageScan::goodFrameAt(size_t at, std::optional<Frame>* out) {
  if (at + 8 > size_) return false;
  uint32_t length = readLe32(bytes_ + at);
  // A frame's key starts with its type: 0 (integer) or 1 (text).
  if (length < 8 || length > size_ - at || bytes_[at + 4] > 1) return false;
  if (checked_ + length > budget_) {
    gaveUp_ = true;
    return false;
  }
  checked_ += length;
  if (!FrameHelper::wholeFrameAt(bytes_, size_, at, keyCrc_)) return false;
  // The CRC matches; the key and the value must read too.
  try {
    BinaryReaderImpl reader(bytes_, size_, registry_);
    reader.skip(at);
    auto frame = reader.readFrame(keyCrc_, lazy_, fileOffset_ + static_cast<int64_t>(at), verbatim_, false);
    if (!frame) return false;
    if (out) *out = std::move(frame);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

size_t DamageScan::nextGoodFrame(size_t from, std::optional<Frame>& out) {
  for (size_t p = from; p < dataEnd_ && p + 8 <= size_; ++p) {
    uint32_t length = readLe32(bytes_ + p);
    if (length < 8 || length > size_ - p || bytes_[p + 4] > 1) continue;
    if (goodFrameAt(p, &out)) return p;
    if (gaveUp_) return kNoFrame;
  }
  return kNoFrame;
}

std::optional<bool> DamageScan::frameWithLength(size_t at, size_t end) {
  if (end > size_ || end < at + kLeastFrame || end - at >= UINT32_MAX || bytes_[at + 4] > 1) return false;
  size_t length = end - at;
  if (checked_ + length > budget_) return std::nullopt;
  checked_ += length;
  uint8_t field[4];
  writeLe32(field, static_cast<uint32_t>(length));
  uint32_t stored = readLe32(bytes_ + end - 4);
  auto crcFrom = [&](uint32_t seed) {
    return Crc32::compute(bytes_, at + 4, length - 8, Crc32::compute(field, 0, 4, seed));
  };
  if (crcFrom(keyCrc_.value_or(0)) == stored) return true;
  return keyCrc_ && crcFrom(0) == stored;
}

bool DamageScan::lengthsLeadTo(size_t at, size_t lo, size_t hi, std::vector<size_t>* starts) const {
  for (int step = 0; step < kMostSteps && at < lo; ++step) {
    if (chainStartsAt(at)) return false;
    if (starts) starts->push_back(at);
    uint32_t length = lengthAt(at);
    if (length < 8 || length > hi - at) return false;
    at += length;
  }
  return at >= lo && at <= hi;
}

bool DamageScan::framesLeadTo(size_t at, size_t lo, size_t hi, std::vector<size_t>* starts) {
  if (starts) starts->clear();
  for (int step = 0; step < kMostSteps && at < lo; ++step) {
    // Bad frames lead on; a chain of good ones on the way has its own say.
    if (step > 0 && chainStartsAt(at)) return false;
    if (starts) starts->push_back(at);
    uint32_t length = lengthAt(at);
    bool fits = length >= 8 && length <= hi - at;
    if (fits && at + length >= lo) return true;
    // Its length field may be what is damaged: the frame ends where the
    // target starts if its CRC says so,
    for (size_t end = lo; end <= hi && end <= lo + 3; ++end) {
      auto whole = frameWithLength(at, end);
      if (whole && *whole) return true;
    }
    // or where bad frames start whose length fields lead to the target
    // (looked for in a short stretch only: every place is tried).
    if (lo - at <= kSearchedStretch) {
      for (size_t next = at + kLeastFrame; next < lo; ++next) {
        if (!lengthsLeadTo(next, lo, hi, nullptr)) continue;
        auto whole = frameWithLength(at, next);
        if (!whole || !*whole) continue;
        if (starts) lengthsLeadTo(next, lo, hi, starts);
        return true;
      }
    }
    if (!fits) break;
    at += length;
  }
  return false;
}

bool DamageScan::tornAt(size_t at) {
  if (gaveUp_) return false;
  // Fewer than four bytes written: a length field cut short.
  if (dataEnd_ - at < 4) return true;
  uint32_t length = lengthAt(at);
  if (length < 8) return false;
  // A written key type that no key has.
  if (at + 4 < dataEnd_ && bytes_[at + 4] > 1) return false;
  // Whole inside the written bytes: a complete frame that fails its check.
  if (length <= dataEnd_ - at) return false;
  // A write the appender copies goes into space reserved for it, so a cut
  // one fits in the file; one that goes with pwrite makes the file longer a
  // page at a time, so a cut one ends the file at a page's end. A length
  // field damaged to run past the end does neither (mostly).
  if (length > size_ - at && (fileOffset_ + static_cast<int64_t>(size_)) % filePage() != 0) return false;
  size_t crcAt = at + length - 4;
  if (crcAt <= dataEnd_) {
    // Key and value are all written: so is a start of the CRC, and a cut
    // write leaves the right one (a damaged frame whose CRC ends in zero
    // bytes does not).
    if (checked_ + length > budget_) return false;
    checked_ += length;
    auto agrees = [&](uint32_t seed) {
      uint32_t crc = Crc32::compute(bytes_, at, length - 4, seed);
      for (size_t i = 0; crcAt + i < dataEnd_; ++i)
        if (bytes_[crcAt + i] != static_cast<uint8_t>(crc >> (8 * i))) return false;
      return true;
    };
    if (!agrees(keyCrc_.value_or(0)) && !(keyCrc_ && agrees(0))) return false;
  }
  // A whole frame whose length field alone was damaged (so that it runs
  // past the end) is no torn write either.
  for (size_t end = dataEnd_; end <= size_ && end <= dataEnd_ + 3; ++end) {
    auto whole = frameWithLength(at, end);
    if (!whole || *whole) return false;
  }
  return true;
}

bool DamageScan::cutAt(size_t at, const Chain& chain) const {
  uint32_t length = lengthAt(at);
  if (length < kLeastFrame || at + length <= size_ || at + 9 > size_) return false;
  const Key& last = chain.frames.back().key;
  if (last.isInt()) {
    auto key = intKeyAt(at);
    return key && *key >= last.asInt() && *key - last.asInt() <= 65536;
  }
  if (bytes_[at + 4] != 1) return false;
  size_t n = bytes_[at + 5];
  if (n == 0 || at + 6 + n > size_) return false;
  return helper::StringUtils::isValidUtf8(std::string_view(reinterpret_cast<const char*>(bytes_ + at + 6), n));
}

const DamageScan::Chain* DamageScan::chainAt(size_t at) const {
  auto it = std::upper_bound(chains_.begin(), chains_.end(), at, [](size_t p, const Chain& c) { return p < c.begin; });
  if (it == chains_.begin()) return nullptr;
  --it;
  return at < it->end ? &*it : nullptr;
}

bool DamageScan::overBudget() {
  if (++checked_ <= budget_) return false;
  gaveUp_ = true;
  return true;
}

bool DamageScan::amongRecords(std::optional<int64_t> key) const {
  return !keyRange_ || keyNear(key, keyRange_->first, keyRange_->second);
}

bool DamageScan::chainStartsAt(size_t at) const {
  const Chain* chain = chainAt(at);
  return chain && chain->begin == at;
}

void DamageScan::noteKey(size_t at, DamageScanResult& result) const {
  if (auto key = intKeyAt(at)) result.droppedKeys.push_back(*key);
}

void DamageScan::noteKeysFrom(size_t at, size_t end, DamageScanResult& result) const {
  for (int step = 0; step < kMostSteps && at < end; ++step) {
    noteKey(at, result);
    uint32_t length = lengthAt(at);
    if (length < kLeastFrame) return;
    at += length;
  }
}

void DamageScan::drop(size_t begin, size_t end, bool toDataEnd, const std::vector<Chain*>& inside,
                      DamageScanResult& result) {
  DroppedRange range;
  range.begin = fileOffset_ + static_cast<int64_t>(begin);
  range.end = fileOffset_ + static_cast<int64_t>(end);
  std::vector<size_t> starts;
  bool counted = toDataEnd ? framesLeadTo(begin, std::max(dataEnd_, begin + 1), size_, &starts)
                           : framesLeadTo(begin, end, end, &starts);
  if (counted) {
    range.records = static_cast<int64_t>(starts.size());
    for (size_t at : starts) noteKey(at, result);
  } else {
    // Only its first frame is sure, and only when it reads as one (bytes
    // put in between frames are no record): good frames inside may be
    // records that could not be placed, or a value's contents.
    range.recordsExact = false;
    if (lengthAt(begin) >= kLeastFrame && begin + 9 <= size_ && bytes_[begin + 4] <= 1) {
      range.records = 1;
      range.firstKey = intKeyAt(begin);
    }
    // No key read anywhere in it is handed out again: those of the frames
    // its first bytes and the chains inside lead to by their length fields,
    // and of the chains.
    noteKeysFrom(begin, end, result);
    for (const Chain* chain : inside) {
      for (const Frame& frame : chain->frames)
        if (frame.key.isInt()) result.droppedKeys.push_back(frame.key.asInt());
      noteKeysFrom(chain->end, end, result);
    }
  }
  result.dropped.push_back(range);
}

bool DamageScan::endsWhereAFrameStarts(size_t from, size_t end, bool pastEndOk) const {
  for (int step = 0; step < kMostSteps; ++step) {
    // Past the end of the file: a frame cut short, if it reads as one with
    // a key among the records' (not a bad frame length fields led to: those
    // may be any bytes).
    if (end > size_) {
      if (step > 0 || !pastEndOk || bytes_[from + 4] > 1) return false;
      return amongRecords(intKeyAt(from));
    }
    if (end >= dataEnd_) return true;
    if (const Chain* chain = chainAt(end)) return chain->begin == end;
    // A bad frame: where its length field leads.
    uint32_t length = lengthAt(end);
    if (length < 8) return false;
    from = end;
    end += length;
  }
  return false;
}

bool DamageScan::covered(size_t at, const Chain& chain, bool inOrder) const {
  for (int step = 0; step < kMostSteps && at < chain.begin; ++step) {
    if (step > 0 && chainStartsAt(at)) return false;
    uint32_t length = lengthAt(at);
    if (length < 8) return false;
    size_t end = at + length;
    // A length field running past the end of the file is taken for a frame
    // cut short only where a frame surely starts, and not over a chain that
    // goes on in order from the records before (its length field may be
    // what is damaged).
    if (end > chain.begin) return endsWhereAFrameStarts(at, end, step == 0 && !inOrder);
    at = end;
  }
  return false;
}

bool DamageScan::heldFromBehind(size_t known, const Chain& chain) {
  for (size_t p = searchStart(known + 1, chain.begin); p + 9 <= chain.begin; ++p) {
    if (overBudget()) return true;
    uint32_t length = lengthAt(p);
    size_t end = p + length;
    if (length < kLeastFrame || end <= chain.begin || end > size_ || bytes_[p + 4] > 1) continue;
    // No frame starts inside a good one (unless that one is no record), and
    // where keys ascend its key is among the records'.
    if (const Chain* inside = chainAt(p); inside && inside->begin != p) continue;
    if (!amongRecords(intKeyAt(p))) continue;
    if (end >= dataEnd_ && end <= dataEnd_ + 3) return true;
    if (end < chain.end) continue;
    if (chainStartsAt(end)) return true;
  }
  return false;
}

DamageScan::KeyEvidence DamageScan::keyEvidence() {
  KeyEvidence e;
  const size_t n = chains_.size();
  e.misplaced.assign(n, false);
  e.doubtful.assign(n, false);
  size_t orderedFrames = 0;
  for (const Chain& chain : chains_) {
    e.keys.push_back(ChainKeys::of(chain.frames, chain.begin, chain.end));
    if (e.keys.back().ordered) orderedFrames += chain.frames.size();
  }
  const std::vector<int64_t>& last = before_.lastKeys;
  bool orderedBefore = last.size() < 2 || (last[last.size() - 2] >= 0 && last.back() >= last[last.size() - 2] - kKeySlack);
  if (before_.count == 0) {
    e.keyBefore = -1;  // damage from the first byte on: keys start at 0
  } else if (!last.empty() && last.back() >= 0) {
    e.keyBefore = last.back();
  }
  if (!e.keyBefore || !orderedBefore || n > kMostChainsByKeys) return e;
  e.loose = heaviestKeyRun(e.keys, e.doubtful, *e.keyBefore, false, kLeastFrame);
  // A chain in order is followed by the next record; when that one's first
  // bytes (its key the next) claim a later chain (its length field leads
  // over it to where a frame starts, or past the end of the file), that
  // chain may be its value's contents.
  for (size_t j = 0; j < n; ++j) {
    if (!e.loose.in[j]) continue;
    size_t at = chains_[j].end;
    if (!keyNear(intKeyAt(at), e.keys[j].hi, e.keys[j].hi)) continue;
    uint32_t length = lengthAt(at);
    if (length < kLeastFrame) continue;
    size_t end = at + length;
    for (size_t k = j + 1; k < n && chains_[k].begin < end; ++k) {
      auto endsThere = frameWithLength(at, chains_[k].begin);
      if (endsThere && *endsThere) break;
      if (end > size_ || endsWhereAFrameStarts(at, end, false)) e.doubtful[k] = true;
    }
  }
  e.loose = heaviestKeyRun(e.keys, e.doubtful, *e.keyBefore, false, kLeastFrame);
  e.tight = heaviestKeyRun(e.keys, e.doubtful, *e.keyBefore, true, kLeastFrame);
  // The frames before the damage are in order too; the records ascend by
  // key when the run (after them) holds most frames (and there is one:
  // text keys say nothing).
  e.applies = orderedFrames > 0 && 2 * (e.loose.frames + before_.count) >= orderedFrames + before_.count;
  if (!e.applies) return e;
  int64_t hi = *e.keyBefore;
  for (size_t k = 0; k < n; ++k)
    if (e.loose.in[k]) hi = std::max(hi, e.keys[k].hi);
  keyRange_ = std::make_pair(*e.keyBefore, hi);
  for (size_t k = 0; k < n; ++k) {
    if (e.keys[k].ordered) {
      // Out of both runs (the heaviest may be a copy of later records that
      // outweighs the records there, out of the tight one by the bytes).
      e.misplaced[k] = !e.loose.in[k] && !e.tight.in[k];
      continue;
    }
    // Out of order within itself: no record when none of its keys is near.
    bool far = true;
    for (const Frame& frame : chains_[k].frames)
      far = far && !(frame.key.isInt() && frame.key.asInt() >= keyRange_->first - kKeySlack &&
                     frame.key.asInt() <= keyRange_->second + kKeySlack);
    e.misplaced[k] = far;
  }
  return e;
}

bool DamageScan::takenByKeys(size_t k, size_t known, const KeyEvidence& e) {
  if (!e.applies || !e.tight.in[k]) return false;
  const Chain& chain = chains_[k];
  const ChainKeys& keys = e.keys[k];
  size_t previous = e.tight.previous[k];
  size_t next = e.tight.next[k];
  int64_t keyBeforeIt = previous != KeyRun::kNone ? e.keys[previous].hi : *e.keyBefore;
  int64_t following = next != KeyRun::kNone ? e.keys[next].lo : keys.hi + kKeySlack + 2;
  size_t records = chain.records();
  if (records == 0) return false;
  // A key of the record next to it again: the one with more frames is taken
  // for the records (a copy of records holds fewer).
  size_t framesBeforeIt = previous != KeyRun::kNone ? e.keys[previous].frames : before_.count;
  size_t framesAfterIt = next != KeyRun::kNone ? e.keys[next].frames : 0;
  if (keys.lo <= keyBeforeIt && chain.frames.size() <= framesBeforeIt) return false;
  if (keys.hi >= following && chain.frames.size() <= framesAfterIt) return false;
  if (records >= 2) return true;
  // One record alone: the record after it in order must be the same with
  // the keys skipped fitting in the bytes and without, and the frame behind
  // it (damaged, or the chain would lead on) begins with a key that
  // follows, or one before it with a key between leads to its first byte.
  // (Chains the loose run lets in a little below it, by the slack, do not
  // count.)
  size_t looseNext = e.loose.next[k];
  while (looseNext != KeyRun::kNone && e.keys[looseNext].lo <= keys.hi) looseNext = e.loose.next[looseNext];
  if (next != looseNext) return false;
  auto behind = intKeyAt(chain.end);
  if (behind && *behind > keys.hi && *behind < following) return true;
  for (size_t p = searchStart(known, chain.begin); p + kLeastFrame <= chain.begin; ++p) {
    if (overBudget()) return false;
    if (lengthAt(p) != chain.begin - p) continue;
    auto key = intKeyAt(p);
    if (key && *key > keyBeforeIt && *key < keys.lo) return true;
  }
  return false;
}

DamageScanResult DamageScan::run(const std::function<void(Frame&&)>& take) {
  DamageScanResult result;
  for (size_t from = 1; from < dataEnd_ && !gaveUp_;) {
    std::optional<Frame> first;
    size_t begin = nextGoodFrame(from, first);
    if (begin == kNoFrame) break;
    Chain& chain = chains_.emplace_back();
    chain.begin = begin;
    size_t at = begin + *first->length;
    chain.frames.push_back(std::move(*first));
    while (!atDataEnd(at)) {
      std::optional<Frame> frame;
      if (!goodFrameAt(at, &frame)) break;
      at += *frame->length;
      chain.frames.push_back(std::move(*frame));
    }
    chain.end = at;
    if (atDataEnd(at)) break;
    from = at + 1;
  }

  KeyEvidence keys = keyEvidence();

  // Evidence from the right, back to front: the chain reaches the end of the
  // data, or its bad frames lead to the next chain and that one reaches it,
  // or they lead (over chains that do not) to the next chain that does. A
  // chain out of order leads nowhere.
  std::vector<size_t> nextReaching(chains_.size(), kNoFrame);
  size_t reaching = kNoFrame;
  for (size_t k = chains_.size(); k-- > 0;) {
    Chain& chain = chains_[k];
    nextReaching[k] = reaching;
    if (keys.misplaced[k]) continue;
    if (atDataEnd(chain.end)) {
      chain.reachesEnd = chain.endsData = true;
    } else if (reaching != kNoFrame) {
      chain.reachesEnd = framesLeadTo(chain.end, reaching, reaching);
    } else {
      chain.reachesEnd = framesLeadTo(chain.end, dataEnd_, size_) || tornAt(chain.end);
      if (!chain.reachesEnd) chain.reachesEnd = chain.endsData = cutAt(chain.end, chain);
    }
    if (chain.reachesEnd) reaching = chain.begin;
  }

  // Front to back: what to take. `known` is where a frame surely starts: the
  // bad frame the scan began at, then where each chain taken ends.
  size_t known = 0;
  for (size_t k = 0; k < chains_.size(); ++k) {
    Chain& chain = chains_[k];
    if (keys.misplaced[k]) continue;
    // The bad frame at `known` covers the chain and would be the start of a
    // write a crash cut: then the chain is its value's frames, cut between two
    // of them (they reach the end of the data), unless its CRC says that its
    // length field is what is damaged and that it ends where the chain begins.
    uint32_t knownLength = lengthAt(known);
    if (knownLength >= 8 && known + knownLength > chain.begin && known + knownLength > dataEnd_ && tornAt(known)) {
      auto endsAtChain = frameWithLength(known, chain.begin);
      if (!(endsAtChain && *endsAtChain)) continue;
    }
    std::vector<size_t> starts;
    bool fromLeft = false;
    if (framesLeadTo(known, chain.begin, chain.begin, &starts)) {
      // Evidence from the left, unless one of those bad frames is shown by
      // its CRC to end further on, beyond the chain.
      bool holdsChain = false;
      for (size_t at : starts) {
        size_t lo = nextReaching[k] != kNoFrame ? nextReaching[k] : dataEnd_;
        size_t hi = nextReaching[k] != kNoFrame ? lo : std::min(size_, dataEnd_ + 3);
        for (size_t end = lo; end <= hi && !holdsChain; ++end) {
          auto whole = frameWithLength(at, end);
          holdsChain = !whole || *whole;
        }
        if (holdsChain) break;
      }
      fromLeft = !holdsChain;
    }
    if (fromLeft) {
      chain.taken = true;
    } else if (keys.doubtful[k]) {
      chain.taken = false;
    } else {
      bool inOrder = keys.applies && keys.tight.in[k] && chain.records() >= 2;
      if (covered(known, chain, inOrder) || heldFromBehind(known, chain)) {
        chain.taken = false;
      } else if (chain.reachesEnd) {
        // A chain that ends the data may end it only because the file was
        // cut inside a value holding frames: where keys ascend, the keys it
        // skips must fit in the bytes before it.
        chain.taken = !keys.applies || !keys.keys[k].ordered || !chain.endsData || keys.tight.in[k];
      } else {
        chain.taken = takenByKeys(k, known, keys);
      }
    }
    if (chain.taken) known = chain.end;
  }

  size_t at = 0;  // where the stretch to drop begins
  std::vector<Chain*> inside;
  for (Chain& chain : chains_) {
    if (!chain.taken) {
      inside.push_back(&chain);
      continue;
    }
    drop(at, chain.begin, false, inside, result);
    inside.clear();
    for (Frame& frame : chain.frames) take(std::move(frame));
    at = chain.end;
  }
  result.goodEnd = fileOffset_ + static_cast<int64_t>(at);
  if (atDataEnd(at)) return result;  // zero bytes behind: the reserve
  if (tornAt(at)) {
    result.tornTail = true;
    return result;
  }
  // Damage at the end: up to the end of the data, or of its last frame.
  size_t end = dataEnd_;
  uint32_t length = lengthAt(at);
  if (length >= 8 && length <= size_ - at) end = std::max<size_t>(end, at + length);
  for (size_t e = dataEnd_ + 1; e <= size_ && e <= dataEnd_ + 3; ++e) {
    auto whole = frameWithLength(at, e);
    if (whole && *whole) end = std::max(end, e);
  }
  drop(at, end, true, inside, result);
  return result;
}

}  // namespace zelvat
