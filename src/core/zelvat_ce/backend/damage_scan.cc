#include "zelvat_ce/backend/damage_scan.h"

#include <unistd.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "zelvat_ce/backend/storage_backend.h"
#include "zelvat_ce/binary/binary_reader.h"
#include "zelvat_ce/binary/little_endian.h"
#include "zelvat_ce/util/crc32.h"

namespace zelvat {

namespace {
// A frame is at least its length field, a key of two bytes and its CRC.
constexpr size_t kLeastFrame = 10;
// Bad frames in a row that their length fields may lead through.
constexpr int kMostSteps = 64;
// The runs behind a bad frame whose starts its CRC is tried against (its
// length field alone may be damaged).
constexpr size_t kEndsTried = 4;
// How far a length field with a bit flipped is looked behind for the
// frame's end (at least; twice its length).
constexpr size_t kSearchedFlip = 64 * 1024;
// The longest bad frame whose CRC is tried with each of its bits flipped
// back: one of n bits mends a frame of random bytes with a chance of about
// 8n in 2^32 (under 1 in 100,000 here).
constexpr size_t kMendedAtMost = 4096;
// The unit in which a write makes a file longer.
int64_t filePage() { return ::sysconf(_SC_PAGESIZE); }
}  // namespace

DamageScan::DamageScan(const uint8_t* bytes, size_t size, int64_t fileOffset, std::optional<uint32_t> keyCrc,
                       const TypeRegistry& registry, bool lazy, bool verbatim,
                       std::function<bool(const Key&)> readBefore)
    : bytes_(bytes),
      size_(size),
      dataEnd_(size),
      fileOffset_(fileOffset),
      keyCrc_(keyCrc),
      registry_(registry),
      lazy_(lazy),
      verbatim_(verbatim),
      readBefore_(std::move(readBefore)),
      budget_(16 * size + 64 * 1024) {
  while (dataEnd_ > 0 && bytes_[dataEnd_ - 1] == 0) --dataEnd_;
}

size_t DamageScan::Chain::frameStart(size_t i) const {
  return i < frames.size() ? begin + static_cast<size_t>(frames[i].offset - frames[0].offset) : end;
}

uint32_t DamageScan::lengthAt(size_t at) const { return at + 4 <= size_ ? readLe32(bytes_ + at) : 0; }

std::optional<int64_t> DamageScan::intKeyAt(size_t at) const {
  // Type byte 0 and four bytes.
  if (at + 9 > size_ || bytes_[at + 4] != 0) return std::nullopt;
  return readLe32(bytes_ + at + 5);
}

bool DamageScan::headAt(size_t at) const {
  uint32_t length = lengthAt(at);
  if (length < kLeastFrame || at + 6 > size_) return false;
  if (bytes_[at + 4] == 0) return at + 9 <= size_ && length >= 13;
  if (bytes_[at + 4] != 1) return false;
  // A text key's bytes need not read as UTF-8: damage inside them (bytes
  // taken out) leaves the head's extent as its length field says.
  size_t n = bytes_[at + 5];
  return at + 6 + n <= size_ && length >= 10 + n;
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
    if (gaveUp_) return kNowhere;
  }
  return kNowhere;
}

void DamageScan::findChains() {
  // Nothing inside a good frame is looked at: a run's values are its own.
  for (size_t from = 1; from < dataEnd_ && !gaveUp_;) {
    std::optional<Frame> first;
    size_t begin = nextGoodFrame(from, first);
    if (begin == kNowhere) break;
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

size_t DamageScan::chainStartingAt(size_t at) const {
  auto it = std::lower_bound(chains_.begin(), chains_.end(), at, [](const Chain& c, size_t p) { return c.begin < p; });
  return it != chains_.end() && it->begin == at ? static_cast<size_t>(it - chains_.begin()) : kNowhere;
}

size_t DamageScan::frameAt(const Chain& chain, size_t at) {
  if (at < chain.begin || chain.frames.empty()) return kNowhere;
  int64_t offset = chain.frames[0].offset + static_cast<int64_t>(at - chain.begin);
  auto it = std::lower_bound(chain.frames.begin(), chain.frames.end(), offset,
                             [](const Frame& f, int64_t o) { return f.offset < o; });
  return it != chain.frames.end() && it->offset == offset ? static_cast<size_t>(it - chain.frames.begin()) : kNowhere;
}

size_t DamageScan::chainHolding(size_t at) const {
  auto it = std::upper_bound(chains_.begin(), chains_.end(), at, [](size_t p, const Chain& c) { return p < c.begin; });
  if (it == chains_.begin()) return kNowhere;
  --it;
  return at < it->end ? static_cast<size_t>(it - chains_.begin()) : kNowhere;
}

std::optional<bool> DamageScan::oneBitFromWhole(size_t at, size_t end) {
  if (end > size_ || end < at + kLeastFrame) return false;
  size_t length = end - at;
  // Each check walks the frame's bits once more.
  if (checked_ + 2 * length > budget_) return std::nullopt;
  checked_ += 2 * length;
  uint32_t stored = readLe32(bytes_ + end - 4);
  // A CRC is linear: a flipped bit changes it by a value of its place alone,
  // the register's shift applied as many times as bits follow it (one in the
  // stored CRC itself changes that bit only).
  auto flipped = [&](uint32_t seed) {
    uint32_t change = Crc32::compute(bytes_, at, length - 4, seed) ^ stored;
    if (change == 0) return false;
    if ((change & (change - 1)) == 0) return true;
    uint32_t place = 1;
    for (size_t bits = 8 * (length - 4); bits > 0; --bits) {
      place = (place >> 1) ^ (0xEDB88320u & (0u - (place & 1u)));
      if (place == change) return true;
    }
    return false;
  };
  if (flipped(keyCrc_.value_or(0))) return true;
  return keyCrc_ && flipped(0);
}

DamageScan::BadEnd DamageScan::endOfBadFrame(size_t at) {
  // Its CRC, once its length field says so, shows that it ends where one of
  // the next runs starts, or at the end of the data (the last frame's CRC
  // may end in zero bytes).
  auto next = std::lower_bound(chains_.begin(), chains_.end(), at + kLeastFrame,
                               [](const Chain& c, size_t p) { return c.begin < p; });
  size_t tried = 0;
  for (; next != chains_.end() && tried < kEndsTried; ++next, ++tried) {
    auto whole = frameWithLength(at, next->begin);
    if (whole && *whole) return {next->begin, true};
  }
  if (next == chains_.end()) {
    for (size_t end = std::max(dataEnd_, at + kLeastFrame); end <= size_ && end <= dataEnd_ + 3; ++end) {
      auto whole = frameWithLength(at, end);
      if (whole && *whole) return {end, true};
    }
  }
  // A bit flipped in its length field (the CRC says where it ends then).
  uint32_t length = lengthAt(at);
  size_t reach = std::max<size_t>(2 * size_t{length}, kSearchedFlip);
  for (int bit = 0; bit < 32; ++bit) {
    size_t end = at + (length ^ (uint32_t{1} << bit));
    if (end > size_ || end - at > reach || end < at + kLeastFrame) continue;
    auto whole = frameWithLength(at, end);
    if (whole && *whole) return {end, true};
  }
  if (length < kLeastFrame) return {};
  // A bit flipped anywhere else in it keeps its length (frames of a few KB:
  // the chance that some bit happens to mend a frame grows with its bits).
  if (length <= kMendedAtMost && length <= size_ - at) {
    auto mended = oneBitFromWhole(at, at + length);
    if (mended && *mended) return {at + length, true};
  }
  return {at + length, false};
}

DamageScan::Walk DamageScan::walkFrom(size_t from) {
  Walk walk;
  size_t at = from;
  for (int step = 0; step < kMostSteps; ++step) {
    if (atDataEnd(at)) return walk;
    // At one of a run's frames: the frames before it lie inside the bad
    // frame before (no frame starts elsewhere inside a good one).
    if (size_t chain = chainHolding(at); chain != kNowhere) {
      size_t frame = frameAt(chains_[chain], at);
      if (frame != kNowhere) {
        walk.chain = chain;
        walk.frame = frame;
      }
      return walk;
    }
    walk.steps.push_back(at);
    BadEnd bad = endOfBadFrame(at);
    size_t end = bad.at;
    walk.ends.push_back(end);
    walk.proven.push_back(bad.proven);
    if (end == kNowhere) return walk;
    // Past the data: no frame's end as far as can be told. Even a write a
    // crash cut there leads to no run: a length field damaged to lead onto
    // frames a value holds, the bytes behind them cut or zeroed, reads the
    // same.
    if (end > dataEnd_ + 3 || end > size_) return walk;
    at = end;
  }
  return walk;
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

bool DamageScan::claimed(size_t from, const Chain& chain, const std::vector<const Walk*>& walks,
                         const Walk& fromKnown) {
  // A record's head before the run claims the whole run unless its end is
  // proven to lie exactly at the run or before it. A frame found inside the
  // extent a head claims may be one its value holds, and so may the frames
  // back to back with it up to the end of the data: bytes put in inside a
  // value move the frames it holds past where its length ends, and a cut
  // right behind them makes them end the data. Its length field proves no
  // end by itself (bytes put in or taken out inside a frame leave it as it
  // was): only its CRC does (see endOfBadFrame), or its length leading
  // exactly onto the run, so that its length, the frames behind it and the
  // end of the data agree. Where they disagree (its length ends short of
  // the run, in bytes that are no frame), the run is a value's as far as
  // can be told. Bytes taken out of a record read the same: the records
  // behind it are then kept in the copy, not shown.
  const size_t first = chain.begin;
  // What the CRCs prove a frame: nothing inside it is a record's head.
  std::vector<std::pair<size_t, size_t>> proven;
  auto claims = [&](size_t end, bool sure) {
    if (end == first) return false;
    return end > first || !sure;
  };
  // The frames the length fields lead to, where they read as a frame's start.
  for (const Walk* walk : walks) {
    for (size_t i = 0; i < walk->steps.size(); ++i) {
      size_t at = walk->steps[i], end = walk->ends[i];
      if (walk->proven[i] && end != kNowhere) proven.emplace_back(at, end);
      if (at < from || at >= first || end == kNowhere || !headAt(at)) continue;
      // A frame that a damaged length field leads to a few bytes before the
      // run is the run's first frame read a few bytes off.
      if (i > 0 && first - at < kLeastFrame) continue;
      if (claims(end, walk->proven[i])) return true;
    }
  }
  // The frame at the sure start (or the last one the CRCs lead to from
  // there) whose length leads exactly onto the run is a record whose length,
  // the frames behind it and the end of the data agree: what lies inside it
  // is its value's.
  for (size_t i = 0; i < fromKnown.steps.size(); ++i) {
    if (fromKnown.ends[i] == first) proven.emplace_back(fromKnown.steps[i], first);
    if (!fromKnown.proven[i]) break;
  }
  std::sort(proven.begin(), proven.end());
  // A head that no length field leads to (damage before it) claims the run
  // the same way: a record whose head survived the damage holds those
  // frames in its value, or the file was cut inside it. Heads wholly before
  // the run, outside good frames and frames a CRC proves. Bytes inside a
  // value read as heads often (a key's bytes, a value's type and count), so
  // a head counts where its value's own length agrees with the frame's;
  // otherwise only away from the heads the length fields lead to (a key's
  // bytes read as a length), not before eight zero bytes (no value starts
  // so: a head before a zeroed range), with a length no longer than the
  // whole file, and, where that length ends inside the data, with an
  // integer key that a write behind the damage could have (no record read
  // before it has it, and no higher than the file has room for records).
  // Bytes of a damaged record can read so too: the frames are then kept in
  // the copy, which only hides what may have been intact.
  std::vector<size_t> heads;
  for (const Walk* walk : walks) heads.insert(heads.end(), walk->steps.begin(), walk->steps.end());
  std::sort(heads.begin(), heads.end());
  const int64_t fileSize = fileOffset_ + static_cast<int64_t>(size_);
  auto inside = proven.begin();
  for (size_t p = from; p + 9 <= first; ++p) {
    if (size_t c = chainHolding(p); c != kNowhere) {
      p = chains_[c].end - 1;
      continue;
    }
    while (inside != proven.end() && inside->second <= p + 1) ++inside;
    if (inside != proven.end() && inside->first < p && p < inside->second) {
      p = inside->second - 1;
      continue;
    }
    uint32_t length = lengthAt(p);
    if (p + length == first || !headAt(p)) continue;
    if (!valueAgrees(p)) {
      if (length > fileSize) continue;
      auto head = std::lower_bound(heads.begin(), heads.end(), p > 8 ? p - 8 : 0);
      if (head != heads.end() && *head < p) continue;
      size_t value = p + (bytes_[p + 4] == 0 ? 9 : 6 + size_t{bytes_[p + 5]});
      size_t zeroEnd = value;
      while (zeroEnd < std::min(value + 8, size_) && bytes_[zeroEnd] == 0) ++zeroEnd;
      if (zeroEnd == value + 8) continue;
      if (p + length <= dataEnd_ + 3) {
        auto key = intKeyAt(p);
        if (!key || *key > fileSize / static_cast<int64_t>(kLeastFrame) || (readBefore_ && readBefore_(Key(*key))))
          continue;
      }
    }
    if (p + length < first) {
      // Its CRC may prove where it ends.
      BadEnd bad = endOfBadFrame(p);
      if (!claims(bad.at, bad.proven)) continue;
    }
    return true;
  }
  return false;
}

bool DamageScan::valueAgrees(size_t at) const {
  // A text or a byte list: its type, its count, its bytes, then the CRC.
  size_t value = at + (bytes_[at + 4] == 0 ? 9 : 6 + size_t{bytes_[at + 5]});
  if (value + 5 > size_ || (bytes_[value] != 4 && bytes_[value] != 5)) return false;
  return value + 5 + readLe32(bytes_ + value + 1) + 4 == at + lengthAt(at);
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

void DamageScan::drop(size_t begin, size_t end, bool toDataEnd, DamageScanResult& result) {
  DroppedRange range;
  range.begin = fileOffset_ + static_cast<int64_t>(begin);
  range.end = fileOffset_ + static_cast<int64_t>(end);
  // Its frames, as the length fields (or CRCs) of the bad ones lead from its
  // first byte to its end over no good frame.
  int64_t frames = 0;
  bool exact = false;
  std::vector<size_t> starts;
  for (size_t at = begin, step = 0; step < kMostSteps; ++step) {
    if (toDataEnd ? at >= dataEnd_ && at <= size_ : at == end) {
      exact = true;
      break;
    }
    if (at >= end) break;
    // Good frames not taken are hidden, not lost, and may be a value's: how
    // many records could not be read is then not known.
    if (chainHolding(at) != kNowhere) break;
    size_t next = endOfBadFrame(at).at;
    if (next == kNowhere || next > size_) break;
    // Good frames inside it may be records its damaged length field leads
    // over, or frames its value holds: how many is not known.
    auto inside = std::upper_bound(chains_.begin(), chains_.end(), at, [](size_t p, const Chain& c) { return p < c.begin; });
    if (inside != chains_.end() && inside->begin < next) break;
    starts.push_back(at);
    ++frames;
    at = next;
  }
  if (exact) {
    range.records = frames;
    for (size_t at : starts) noteKey(at, result);
  } else {
    // Bytes put in between frames are no record: the first frame counts
    // when it reads as one. Good frames inside may be copies of records
    // listed elsewhere (bytes put in again), so they are not counted.
    range.recordsExact = false;
    range.records = headAt(begin) ? 1 : 0;
    if (range.records > 0) range.firstKey = intKeyAt(begin);
    noteKeysFrom(begin, end, result);
  }
  // Past the budget the frames in it could not be told: the key of every
  // place that reads as a whole record's head (its value's count agrees
  // with its length) is not handed out again.
  if (gaveUp_)
    for (size_t p = begin; p < end; ++p)
      if (headAt(p) && lengthAt(p) <= size_ - p && valueAgrees(p)) noteKey(p, result);
  // No key read anywhere in it is handed out again: also those of the runs
  // inside and of the frames their ends lead to.
  auto inRange = std::lower_bound(chains_.begin(), chains_.end(), begin,
                                  [](const Chain& c, size_t p) { return c.begin < p; });
  for (; inRange != chains_.end() && inRange->begin < end; ++inRange) {
    const Chain& chain = *inRange;
    for (size_t i = 0; i < chain.frames.size() && chain.frameStart(i) < end; ++i) {
      ++result.soundDropped;
      if (chain.frames[i].key.isInt()) {
        result.droppedKeys.push_back(chain.frames[i].key.asInt());
        result.soundKeys.push_back(
            {fileOffset_ + static_cast<int64_t>(chain.frameStart(i)), chain.frames[i].key.asInt()});
      }
    }
    if (chain.end < end) noteKeysFrom(chain.end, end, result);
  }
  result.dropped.push_back(range);
}

std::vector<int64_t> keysToReserve(const DamageScanResult& result, int64_t highest) {
  std::vector<int64_t> out = result.droppedKeys;
  if (result.dropped.empty()) return out;
  // The last key known to be handed out, and where the bytes that may hold
  // the records after it begin (the records before the damage were read).
  int64_t last = highest;
  int64_t from = result.dropped.front().begin;
  for (const auto& sound : result.soundKeys) {
    if (sound.key <= last) continue;
    int64_t room = std::max<int64_t>(0, sound.at - from) / static_cast<int64_t>(kLeastFrame);
    if (sound.key - last - 1 > room) continue;  // far beyond: itself only (in droppedKeys)
    for (int64_t key = last + 1; key < sound.key; ++key) out.push_back(key);
    last = sound.key;
    from = sound.at;
  }
  return out;
}

DamageScanResult DamageScan::run(const std::function<void(Frame&&)>& take) {
  DamageScanResult result;
  findChains();

  // Where the length fields lead from the bad frame and from each run's end,
  // and which runs end the data (a run a write a crash cut follows does not:
  // that write may be a frame its value holds, cut there).
  const size_t n = chains_.size();
  std::vector<Walk> walks(n);
  std::vector<bool> endsData(n, false);
  for (size_t k = 0; k < n; ++k) {
    walks[k] = walkFrom(chains_[k].end);
    endsData[k] = atDataEnd(chains_[k].end);
  }
  Walk fromStart = walkFrom(0);

  std::vector<const Walk*> allWalks{&fromStart};
  for (const Walk& walk : walks) allWalks.push_back(&walk);

  // Front to back: `known` is where a frame surely starts, the bad frame the
  // scan began at or the end of the last run taken.
  size_t known = 0;
  const Walk* fromKnown = &fromStart;
  // A frame that changes or deletes a record read before the run, or one
  // of a run before it, is no write of the box's behind it as far as can be
  // told (a value holding a copy of earlier records, or frames of their
  // keys, and other frames beside them; also among the frames a frame
  // before claims, as the frames back to back with it are then a value's
  // too): the run is dropped, so what was read stays as it was. The keys of
  // runs before count taken or not (the records a value's frames copy may
  // be hidden), but not those of such a value's run.
  std::unordered_set<Key, KeyHash> seenKeys;
  auto readEarlier = [&](const Key& key) { return seenKeys.count(key) > 0 || (readBefore_ && readBefore_(key)); };
  for (size_t k = 0; k < n; ++k) {
    Chain& chain = chains_[k];
    bool valuesFrames = std::any_of(chain.frames.begin(), chain.frames.end(),
                                 [&](const Frame& frame) { return readEarlier(frame.key); });
    if (valuesFrames) continue;
    for (const Frame& frame : chain.frames) seenKeys.insert(frame.key);
    if (fromKnown->chain == k && fromKnown->allProven()) {
      // Every step from a sure frame start proven by a CRC: these are records.
      chain.taken = true;
      chain.firstTaken = fromKnown->frame;
    } else if (endsData[k]) {
      chain.taken = !claimed(known, chain, allWalks, *fromKnown);
    }
    if (!chain.taken) continue;
    known = chain.end;
    fromKnown = &walks[k];
  }

  size_t at = 0;  // where the stretch to drop begins
  for (Chain& chain : chains_) {
    if (!chain.taken) continue;
    size_t first = chain.frameStart(chain.firstTaken);
    if (first > at) drop(at, first, false, result);
    for (size_t i = chain.firstTaken; i < chain.frames.size(); ++i) take(std::move(chain.frames[i]));
    at = chain.end;
  }
  result.goodEnd = fileOffset_ + static_cast<int64_t>(at);
  result.gaveUp = gaveUp_;
  if (atDataEnd(at)) return result;  // zero bytes behind: the reserve
  // A torn write holds no good frame of the box: one behind is kept.
  bool runBehind = !chains_.empty() && chains_.back().begin >= at;
  if (!runBehind && tornAt(at)) {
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
  if (runBehind) end = std::max(end, chains_.back().end);
  // Past the budget the frames behind were not looked at: the last one's
  // CRC may end in zero bytes too.
  if (gaveUp_) end = std::max(end, std::min(size_, dataEnd_ + 3));
  drop(at, end, true, result);
  result.gaveUp = gaveUp_;
  return result;
}

}  // namespace zelvat
