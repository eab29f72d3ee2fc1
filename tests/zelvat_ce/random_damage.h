#pragma once
// Damage at random to a box file, with where each byte of the damaged file
// came from, and the judgement of what a store opened on it shows, against
// the box's promises: nothing acknowledged is lost (every record whose frame
// is still whole in the file is listed, or its bytes lie in a stretch the
// engine dropped and kept), nothing is made up (every record listed is one
// written, with the value written), and the notice counts what is not shown.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zelvat_test {

inline constexpr size_t kNoOrigin = SIZE_MAX;

// A box file as written: its bytes, where the frame of each record starts
// (record i has key i), and where frames that values hold start and end.
struct WrittenBox {
  std::vector<uint8_t> bytes;
  std::vector<size_t> starts;
  std::vector<std::pair<size_t, size_t>> heldFrames;
  size_t records() const { return starts.size(); }
  size_t end(size_t record) const { return record + 1 < starts.size() ? starts[record + 1] : bytes.size(); }
};

// A damaged copy: its bytes and, for each, its offset as written
// (kNoOrigin for a byte the damage made).
struct DamagedBox {
  std::vector<uint8_t> bytes;
  std::vector<size_t> origin;
  std::string what;
};

// One to three damages anywhere, the next one often right beside the last:
// bit flips, length fields set at random or with a bit flipped, two runs
// swapped, a run of the file put in again elsewhere, a run taken out, a
// zeroed range, random bytes, and a cut at any byte (sometimes followed by
// the zero bytes a crash leaves reserved for appends). Some places are
// chosen at a record's start or at either end of a frame a value holds.
inline DamagedBox damageAtRandom(const WrittenBox& box, std::mt19937& random) {
  auto uniform = [&](size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(random); };
  DamagedBox d{box.bytes, {}, ""};
  d.origin.resize(box.bytes.size());
  for (size_t i = 0; i < box.bytes.size(); ++i) d.origin[i] = i;
  std::optional<size_t> last;
  // A place in the damaged file: beside the last damage, at a frame's edge
  // as written (where it is now, when `edge`), or anywhere. A damage with
  // two places (a swap, a run put in) puts one at most at an edge: one with
  // both there (frames a value holds moved exactly onto a record's start)
  // can make a file whose frames all pass their checks.
  auto place = [&](bool edge = true) -> size_t {
    size_t size = d.bytes.size();
    if (size == 0) return 0;
    int how = static_cast<int>(uniform(edge ? 0 : 3, 5));
    if (how == 3 && last) {
      size_t lo = *last > 64 ? *last - 64 : 0;
      return std::min(size - 1, uniform(lo, *last + 64));
    }
    if (how == 0 || how == 1) {
      size_t written;
      if (how == 0 || box.heldFrames.empty()) {
        written = box.starts[uniform(0, box.records() - 1)];
      } else {
        const auto& held = box.heldFrames[uniform(0, box.heldFrames.size() - 1)];
        written = uniform(0, 1) ? held.first : held.second;
      }
      for (size_t i = 0; i < size; ++i)
        if (d.origin[i] == written) return i;
    }
    return uniform(0, size - 1);
  };
  auto made = [&](size_t at, uint8_t byte) {
    if (d.bytes[at] != byte) d.origin[at] = kNoOrigin;
    d.bytes[at] = byte;
  };
  bool cut = false;
  int events = static_cast<int>(uniform(1, 3));
  for (int e = 0; e < events && !d.bytes.empty(); ++e) {
    size_t at = place();
    size_t size = d.bytes.size();
    switch (uniform(0, 8)) {
      case 0: {
        made(at, d.bytes[at] ^ static_cast<uint8_t>(1u << uniform(0, 7)));
        d.what += " flip@" + std::to_string(at);
        break;
      }
      case 1: {
        // A record's length field, as written.
        size_t written = box.starts[uniform(0, box.records() - 1)];
        auto it = std::find(d.origin.begin(), d.origin.end(), written);
        if (it == d.origin.end() || static_cast<size_t>(it - d.origin.begin()) + 4 > size) continue;
        at = static_cast<size_t>(it - d.origin.begin());
        uint32_t old = d.bytes[at] | d.bytes[at + 1] << 8 | d.bytes[at + 2] << 16 | uint32_t{d.bytes[at + 3]} << 24;
        uint32_t length = uniform(0, 1) ? old ^ (1u << uniform(0, 31)) : static_cast<uint32_t>(uniform(0, 2 * size));
        for (int i = 0; i < 4; ++i) made(at + static_cast<size_t>(i), static_cast<uint8_t>(length >> (8 * i)));
        d.what += " length@" + std::to_string(at) + "=" + std::to_string(length);
        break;
      }
      case 2: {
        size_t other = place(false);
        size_t first = std::min(at, other), second = std::max(at, other);
        size_t length = std::min({uniform(1, 256), second - first, size - second});
        if (length == 0) continue;
        for (size_t i = 0; i < length; ++i) {
          std::swap(d.bytes[first + i], d.bytes[second + i]);
          std::swap(d.origin[first + i], d.origin[second + i]);
        }
        d.what += " swap@" + std::to_string(first) + "," + std::to_string(second) + "x" + std::to_string(length);
        break;
      }
      case 3: {
        size_t from = place(false);
        size_t length = std::min(uniform(1, 512), size - from);
        std::vector<uint8_t> run(d.bytes.begin() + static_cast<long>(from),
                                 d.bytes.begin() + static_cast<long>(from + length));
        std::vector<size_t> origins(d.origin.begin() + static_cast<long>(from),
                                    d.origin.begin() + static_cast<long>(from + length));
        d.bytes.insert(d.bytes.begin() + static_cast<long>(at), run.begin(), run.end());
        d.origin.insert(d.origin.begin() + static_cast<long>(at), origins.begin(), origins.end());
        d.what += " put" + std::to_string(from) + "x" + std::to_string(length) + "@" + std::to_string(at);
        break;
      }
      case 4: {
        size_t length = std::min(uniform(1, 512), size - at);
        d.bytes.erase(d.bytes.begin() + static_cast<long>(at), d.bytes.begin() + static_cast<long>(at + length));
        d.origin.erase(d.origin.begin() + static_cast<long>(at), d.origin.begin() + static_cast<long>(at + length));
        d.what += " out@" + std::to_string(at) + "x" + std::to_string(length);
        break;
      }
      case 5: {
        size_t to = std::min(size, at + uniform(16, 4096));
        for (size_t i = at; i < to; ++i) made(i, 0);
        d.what += " zeroed@" + std::to_string(at) + "-" + std::to_string(to);
        break;
      }
      case 6: {
        size_t to = std::min(size, at + uniform(5, 32));
        for (size_t i = at; i < to; ++i) made(i, static_cast<uint8_t>(uniform(0, 255)));
        d.what += " random@" + std::to_string(at) + "-" + std::to_string(to);
        break;
      }
      default: {
        if (cut) continue;
        cut = true;
        d.bytes.resize(at);
        d.origin.resize(at);
        d.what += " cut@" + std::to_string(at);
        if (uniform(0, 3) == 0) {
          size_t reserve = uniform(1, 65536);
          d.bytes.resize(at + reserve, 0);
          d.origin.resize(at + reserve, kNoOrigin);
          d.what += "+reserve" + std::to_string(reserve);
        }
        break;
      }
    }
    last = std::min(at, d.bytes.empty() ? 0 : d.bytes.size() - 1);
  }
  return d;
}

// Where the frame of `record` lies whole in the damaged file (its own bytes,
// in their order, moved or not), if it does anywhere.
inline std::optional<size_t> wholeAt(const WrittenBox& box, const DamagedBox& d, size_t record) {
  size_t start = box.starts[record];
  size_t length = box.end(record) - start;
  for (size_t at = 0; at + length <= d.bytes.size(); ++at) {
    if (d.origin[at] != start) continue;
    bool whole = true;
    for (size_t i = 1; i < length && whole; ++i) whole = d.origin[at + i] == start + i;
    if (whole) return at;
  }
  return std::nullopt;
}

// The stretches the engine's warning names ("bytes 10-20, 30-40").
inline std::vector<std::pair<size_t, size_t>> droppedRanges(const std::string& warning) {
  std::vector<std::pair<size_t, size_t>> ranges;
  size_t at = warning.find("(bytes ");
  if (at == std::string::npos) return ranges;
  at += 7;
  while (at < warning.size() && std::isdigit(static_cast<unsigned char>(warning[at]))) {
    char* end = nullptr;
    size_t from = std::strtoull(warning.c_str() + at, &end, 10);
    if (*end != '-') break;
    size_t to = std::strtoull(end + 1, &end, 10);
    ranges.emplace_back(from, to);
    at = static_cast<size_t>(end - warning.c_str());
    if (warning.compare(at, 8, ", bytes ") != 0) break;
    at += 8;
  }
  return ranges;
}

// Whether the damaged file reads, from its first byte on, as frames that
// pass every check, or fail it with their length fields as written, up to a
// frame that passes every check and is none of the records as written:
// damage that moved frames a value holds exactly onto a record's start (a
// swap, a run put in or taken out with both ends at frames' edges) makes a
// file that no reader can tell from one written so.
inline bool readsWholeWithFramesNotWritten(const WrittenBox& box, const DamagedBox& d) {
  std::set<size_t> starts(box.starts.begin(), box.starts.end());
  std::set<std::vector<uint8_t>> written;
  for (size_t record = 0; record < box.records(); ++record)
    written.emplace(box.bytes.begin() + static_cast<long>(box.starts[record]),
                    box.bytes.begin() + static_cast<long>(box.end(record)));
  for (size_t at = 0; at + 4 <= d.bytes.size();) {
    uint32_t length = d.bytes[at] | d.bytes[at + 1] << 8 | d.bytes[at + 2] << 16 | uint32_t{d.bytes[at + 3]} << 24;
    if (length < 10 || at + length > d.bytes.size()) return false;
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = at; i < at + length - 4; ++i) {
      crc ^= d.bytes[i];
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    crc ^= 0xFFFFFFFFu;
    const uint8_t* stored = d.bytes.data() + at + length - 4;
    if ((stored[0] | stored[1] << 8 | stored[2] << 16 | uint32_t{stored[3]} << 24) != crc) {
      // A damaged frame: its length field leads on only as written.
      bool asWritten = d.origin[at] != kNoOrigin && starts.count(d.origin[at]) > 0;
      for (size_t i = 1; i < 4 && asWritten; ++i) asWritten = d.origin[at + i] == d.origin[at] + i;
      if (!asWritten) return false;
      at += length;
      continue;
    }
    if (!written.count(std::vector<uint8_t>(d.bytes.begin() + static_cast<long>(at),
                                            d.bytes.begin() + static_cast<long>(at + length))))
      return true;
    at += length;
  }
  return false;
}

// Whether the damaged file ends in a run of frames, back to back up to the
// end of its data, that holds a frame never written, while the record whose
// value held that frame has lost its length field and key before it (no
// head of it lies before the frame with its length leading over it): the
// file is then one that records behind a damaged stretch would make as well
// (the value's frames cut out exactly, their record's head destroyed or
// moved away). Only for records
// made up (`madeUp`) that no record whole before the run had: a run's frame
// with the key of a record read before it is never taken.
inline bool endsInFramesOfAHeadlessValue(const WrittenBox& box, const DamagedBox& d,
                                         const std::vector<int64_t>& madeUp) {
  size_t dataEnd = d.bytes.size();
  while (dataEnd > 0 && d.bytes[dataEnd - 1] == 0) --dataEnd;
  auto frameAt = [&](size_t at) -> size_t {
    if (at + 10 > d.bytes.size()) return 0;
    uint32_t length = d.bytes[at] | d.bytes[at + 1] << 8 | d.bytes[at + 2] << 16 | uint32_t{d.bytes[at + 3]} << 24;
    if (length < 10 || length > d.bytes.size() - at) return 0;
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = at; i < at + length - 4; ++i) {
      crc ^= d.bytes[i];
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    crc ^= 0xFFFFFFFFu;
    const uint8_t* stored = d.bytes.data() + at + length - 4;
    return (stored[0] | stored[1] << 8 | stored[2] << 16 | uint32_t{stored[3]} << 24) == crc ? length : 0;
  };
  auto isWritten = [&](size_t at, size_t length) {
    for (size_t record = 0; record < box.records(); ++record)
      if (box.end(record) - box.starts[record] == length &&
          std::equal(d.bytes.begin() + static_cast<long>(at), d.bytes.begin() + static_cast<long>(at + length),
                     box.bytes.begin() + static_cast<long>(box.starts[record])))
        return true;
    return false;
  };
  for (size_t start = 0; start < dataEnd; ++start) {
    // A run from here to the end of the data.
    size_t at = start;
    std::optional<size_t> notWritten;
    while (at < dataEnd) {
      size_t length = frameAt(at);
      if (length == 0) break;
      if (!notWritten && !isWritten(at, length)) notWritten = at;
      at += length;
    }
    if (at < dataEnd || at > dataEnd + 3 || !notWritten) continue;
    bool readBefore = std::any_of(madeUp.begin(), madeUp.end(), [&](int64_t key) {
      if (key < 0 || static_cast<size_t>(key) >= box.records()) return false;
      auto whole = wholeAt(box, d, static_cast<size_t>(key));
      return whole && *whole < start;
    });
    if (readBefore) return false;
    size_t origin = d.origin[*notWritten];
    if (origin == kNoOrigin) continue;
    size_t holder = static_cast<size_t>(std::upper_bound(box.starts.begin(), box.starts.end(), origin) - box.starts.begin()) - 1;
    size_t head = box.starts[holder];
    size_t length = box.end(holder) - head;
    for (size_t p = 0; p + 9 <= *notWritten; ++p) {
      bool whole = true;
      for (size_t i = 0; i < 9 && whole; ++i) whole = d.origin[p + i] == head + i;
      if (whole && p + length > *notWritten) return false;
    }
    return true;
  }
  return false;
}

// The judgement of one open of a damaged box.
struct Verdict {
  std::vector<std::string> madeUp;  // records listed that were not written so
  std::vector<int64_t> madeUpKeys;  // their keys
  std::vector<std::string> lost;    // whole records neither listed nor kept
  size_t hidden = 0;                // whole records not listed, kept in the copy
  size_t notListed = 0;             // records written and not listed
  std::string copyFault;            // the copy is not the dropped stretches
  bool ok() const { return madeUp.empty() && lost.empty() && copyFault.empty(); }
  std::string text() const {
    std::string out;
    for (const auto& m : madeUp) out += " made up: " + m + ";";
    for (const auto& l : lost) out += " lost: " + l + ";";
    if (!copyFault.empty()) out += " " + copyFault;
    return out;
  }
};

// `listed`: each key listed and whether its value is the one written for it.
// `ranges`: the stretches dropped (from the warning), `copy` the rescue copy.
inline Verdict judge(const WrittenBox& box, const DamagedBox& d, const std::map<int64_t, bool>& listed,
                     const std::vector<std::pair<size_t, size_t>>& ranges,
                     const std::optional<std::vector<uint8_t>>& copy) {
  Verdict v;
  for (const auto& [key, asWritten] : listed)
    if (key < 0 || static_cast<size_t>(key) >= box.records() || !asWritten) {
      v.madeUp.push_back(std::to_string(key));
      v.madeUpKeys.push_back(key);
    }
  std::vector<uint8_t> kept;
  for (auto [from, to] : ranges) {
    if (from > to || to > d.bytes.size()) {
      v.copyFault = "a dropped stretch outside the file";
      return v;
    }
    kept.insert(kept.end(), d.bytes.begin() + static_cast<long>(from), d.bytes.begin() + static_cast<long>(to));
  }
  if (!ranges.empty() && copy && *copy != kept) v.copyFault = "the copy is not the dropped stretches";
  for (size_t record = 0; record < box.records(); ++record) {
    if (listed.count(static_cast<int64_t>(record))) continue;
    ++v.notListed;
    auto at = wholeAt(box, d, record);
    if (!at) continue;
    size_t end = *at + box.end(record) - box.starts[record];
    bool inCopy = copy && std::any_of(ranges.begin(), ranges.end(), [&](auto r) { return r.first <= *at && end <= r.second; });
    if (inCopy) ++v.hidden;
    else v.lost.push_back(std::to_string(record) + " (whole at " + std::to_string(*at) + ")");
  }
  return v;
}

// Whether a try that broke a promise was one no reader can tell (see
// above): 1 for a file that reads whole with frames not written, 2 for one
// ending in a headless value's frames (nothing lost then), 0 otherwise.
inline int untellable(const WrittenBox& box, const DamagedBox& d, const Verdict& v) {
  if (readsWholeWithFramesNotWritten(box, d)) return 1;
  if (v.lost.empty() && v.copyFault.empty() && endsInFramesOfAHeadlessValue(box, d, v.madeUpKeys)) return 2;
  return 0;
}

// Totals of a random run, for its report.
struct RunFigures {
  size_t tries = 0, readWhole = 0, headless = 0, madeUp = 0, lost = 0, triesHiding = 0, hidden = 0, counted = 0, uncounted = 0;
  std::string text(unsigned seed) const {
    return "seed " + std::to_string(seed) + ": " + std::to_string(tries) + " tries (" + std::to_string(readWhole) +
           " read whole with frames not written, " + std::to_string(headless) +
           " ending in a headless value's frames), " + std::to_string(madeUp) + " made up, " + std::to_string(lost) +
           " lost, " + std::to_string(hidden) + " whole records hidden in " + std::to_string(triesHiding) +
           " tries; notices counted " + std::to_string(counted) + ", uncounted " + std::to_string(uncounted);
  }
};

}  // namespace zelvat_test
