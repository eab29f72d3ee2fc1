#include "zelvat_ce/backend/damage_scan.h"

#include <unistd.h>

#include <algorithm>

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
// whose length field is damaged ends.
constexpr size_t kSearchedStretch = 64 * 1024;
// The unit in which a write makes a file longer.
int64_t filePage() { return ::sysconf(_SC_PAGESIZE); }
}  // namespace

DamageScan::DamageScan(const uint8_t* bytes, size_t size, int64_t fileOffset, std::optional<uint32_t> keyCrc,
                       const TypeRegistry& registry, bool lazy, bool verbatim)
    : bytes_(bytes),
      size_(size),
      dataEnd_(size),
      fileOffset_(fileOffset),
      keyCrc_(keyCrc),
      registry_(registry),
      lazy_(lazy),
      verbatim_(verbatim),
      budget_(16 * size + 64 * 1024) {
  while (dataEnd_ > 0 && bytes_[dataEnd_ - 1] == 0) --dataEnd_;
}

uint32_t DamageScan::lengthAt(size_t at) const { return at + 4 <= size_ ? readLe32(bytes_ + at) : 0; }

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
    if (std::binary_search(chainBegins_.begin(), chainBegins_.end(), at)) return false;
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
    if (step > 0 && std::binary_search(chainBegins_.begin(), chainBegins_.end(), at)) return false;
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

void DamageScan::noteKey(size_t at, DamageScanResult& result) const {
  // An integer key: its type byte 0 and four bytes.
  if (at + 9 > size_ || bytes_[at + 4] != 0) return;
  result.droppedKeys.push_back(readLe32(bytes_ + at + 5));
}

void DamageScan::drop(size_t begin, size_t end, bool toDataEnd, const std::vector<Chain*>& inside,
                      DamageScanResult& result) {
  DroppedRange range{fileOffset_ + static_cast<int64_t>(begin), fileOffset_ + static_cast<int64_t>(end), 0, true};
  std::vector<size_t> starts;
  bool counted = toDataEnd ? framesLeadTo(begin, std::max(dataEnd_, begin + 1), size_, &starts)
                           : framesLeadTo(begin, end, end, &starts);
  if (counted) {
    range.records = static_cast<int64_t>(starts.size());
    for (size_t at : starts) noteKey(at, result);
  } else {
    // Only its first frame is sure; good frames inside may be records that
    // could not be placed, or a value's contents.
    range.records = 1;
    range.recordsExact = false;
    noteKey(begin, result);
    for (const Chain* chain : inside)
      for (const Frame& frame : chain->frames)
        if (frame.key.isInt()) result.droppedKeys.push_back(frame.key.asInt());
  }
  result.dropped.push_back(range);
}

DamageScanResult DamageScan::run(const std::function<void(Frame&&)>& take) {
  DamageScanResult result;
  // The chains of good frames behind the bad one, in file order.
  std::vector<Chain> chains;
  for (size_t from = 1; from < dataEnd_ && !gaveUp_;) {
    std::optional<Frame> first;
    size_t begin = nextGoodFrame(from, first);
    if (begin == kNoFrame) break;
    Chain& chain = chains.emplace_back();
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

  for (const Chain& chain : chains) chainBegins_.push_back(chain.begin);

  // Evidence from the right, back to front: the chain reaches the end of the
  // data, or its bad frames lead to the next chain and that one reaches it,
  // or they lead (over chains that do not) to the next chain that does.
  std::vector<size_t> nextReaching(chains.size(), kNoFrame);
  size_t reaching = kNoFrame;
  for (size_t k = chains.size(); k-- > 0;) {
    Chain& chain = chains[k];
    nextReaching[k] = reaching;
    if (atDataEnd(chain.end)) {
      chain.reachesEnd = true;
    } else if (reaching != kNoFrame) {
      chain.reachesEnd = framesLeadTo(chain.end, reaching, reaching);
    } else {
      chain.reachesEnd = framesLeadTo(chain.end, dataEnd_, size_) || tornAt(chain.end);
    }
    if (chain.reachesEnd) reaching = chain.begin;
  }

  // Front to back: what to take. `known` is where a frame surely starts: the
  // bad frame the scan began at, then where each chain taken ends.
  size_t known = 0;
  for (size_t k = 0; k < chains.size(); ++k) {
    Chain& chain = chains[k];
    // The bad frame at `known` covers the chain and would be the start of a
    // write a crash cut: then the chain is its value's frames, cut between two
    // of them (they reach the end of the data), unless its CRC says that its
    // length field is what is damaged and that it ends where the chain begins.
    uint32_t knownLength = lengthAt(known);
    bool heldByTornFrame = false;
    if (knownLength >= 8 && known + knownLength > chain.begin && known + knownLength > dataEnd_ && tornAt(known)) {
      auto endsAtChain = frameWithLength(known, chain.begin);
      heldByTornFrame = !(endsAtChain && *endsAtChain);
    }
    if (heldByTornFrame) continue;
    if (chain.reachesEnd) {
      chain.taken = true;
    } else {
      std::vector<size_t> starts;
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
        chain.taken = !holdsChain;
      }
    }
    if (chain.taken) known = chain.end;
  }

  size_t at = 0;  // where the stretch to drop begins
  std::vector<Chain*> inside;
  for (Chain& chain : chains) {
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
