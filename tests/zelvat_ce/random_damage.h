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

// Where the byte written at `written` lies in the damaged copy, if it does.
inline std::optional<size_t> nowAt(const DamagedBox& d, size_t written) {
  for (size_t i = 0; i < d.origin.size(); ++i)
    if (d.origin[i] == written) return i;
  return std::nullopt;
}

// A run put in or taken out inside the value of a record that holds frames,
// before or after the frames it holds, of any length from 1 byte to 6 KB
// (put in: random bytes, zero bytes, one byte repeated or a run of the file
// itself; taken out: within the value), and sometimes (`mayCut`) the file
// cut right behind the frames it holds; whether it cut. Nothing when the box
// holds no frame in a value.
inline bool damageInsideAValue(const WrittenBox& box, DamagedBox& d, std::mt19937& random, bool mayCut = true) {
  auto uniform = [&](size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(random); };
  if (box.heldFrames.empty() || d.bytes.empty()) return false;
  size_t picked = box.heldFrames[uniform(0, box.heldFrames.size() - 1)].first;
  size_t holder =
      static_cast<size_t>(std::upper_bound(box.starts.begin(), box.starts.end(), picked) - box.starts.begin()) - 1;
  size_t holderStart = box.starts[holder], holderEnd = box.end(holder);
  size_t firstHeld = SIZE_MAX, lastHeld = 0;
  for (const auto& [from, to] : box.heldFrames)
    if (from >= holderStart && to <= holderEnd) {
      firstHeld = std::min(firstHeld, from);
      lastHeld = std::max(lastHeld, to);
    }
  // Inside the value: behind the frame's head (length field, a key of up to
  // five bytes), before its CRC.
  bool before = uniform(0, 1) == 0;
  size_t lo = before ? holderStart + 10 : lastHeld, hi = before ? firstHeld : holderEnd - 4;
  if (lo > hi) return false;
  size_t written = uniform(lo, hi);
  auto at = nowAt(d, written);
  if (!at) return false;
  size_t length = uniform(1, size_t{1} << uniform(0, 12));
  if (uniform(0, 7) == 0) length = uniform(4096, 6144);
  std::string where = before ? "before" : "after";
  if (uniform(0, 1) == 0) {
    std::vector<uint8_t> run(length);
    std::vector<size_t> origins(length, kNoOrigin);
    switch (uniform(0, 3)) {
      case 0:
        for (auto& b : run) b = static_cast<uint8_t>(uniform(0, 255));
        break;
      case 1: break;  // zero bytes
      case 2: std::fill(run.begin(), run.end(), static_cast<uint8_t>(uniform(1, 255))); break;
      default: {
        size_t from = uniform(0, d.bytes.size() - 1);
        length = std::min(length, d.bytes.size() - from);
        run.assign(d.bytes.begin() + static_cast<long>(from), d.bytes.begin() + static_cast<long>(from + length));
        origins.assign(d.origin.begin() + static_cast<long>(from), d.origin.begin() + static_cast<long>(from + length));
        break;
      }
    }
    d.bytes.insert(d.bytes.begin() + static_cast<long>(*at), run.begin(), run.end());
    d.origin.insert(d.origin.begin() + static_cast<long>(*at), origins.begin(), origins.end());
    d.what += " put" + std::to_string(length) + "@" + std::to_string(*at) + "(" + where + " the frames record " +
              std::to_string(holder) + " holds)";
  } else {
    length = std::min(length, hi - written);
    if (length == 0) return false;
    d.bytes.erase(d.bytes.begin() + static_cast<long>(*at), d.bytes.begin() + static_cast<long>(*at + length));
    d.origin.erase(d.origin.begin() + static_cast<long>(*at), d.origin.begin() + static_cast<long>(*at + length));
    d.what += " out" + std::to_string(length) + "@" + std::to_string(*at) + "(" + where + " the frames record " +
              std::to_string(holder) + " holds)";
  }
  if (mayCut && uniform(0, 1) == 0) {
    if (auto last = nowAt(d, lastHeld - 1)) {
      d.bytes.resize(*last + 1);
      d.origin.resize(*last + 1);
      d.what += " cut@" + std::to_string(*last + 1) + "(right behind them)";
      return true;
    }
  }
  return false;
}

// One to three damages anywhere, the next one often right beside the last:
// bit flips, length fields set at random or with a bit flipped, two runs
// swapped, a run of the file put in again elsewhere, a run taken out, a
// zeroed range, random bytes, a run put in or taken out inside a value that
// holds frames (see damageInsideAValue), and a cut at any byte (sometimes
// followed by the zero bytes a crash leaves reserved for appends). Some
// places are chosen at a record's start or at either end of a frame a value
// holds.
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
    size_t kind = uniform(0, 11);
    if (kind >= 9) {
      cut = damageInsideAValue(box, d, random, !cut) || cut;
      continue;
    }
    switch (kind) {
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

namespace detail {
inline uint32_t le32(const std::vector<uint8_t>& bytes, size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | uint32_t{bytes[at + 3]} << 24;
}
// The length of the frame at `at` when it passes its CRC, else 0.
inline size_t goodFrameLength(const std::vector<uint8_t>& bytes, size_t at) {
  if (at + 10 > bytes.size()) return 0;
  uint32_t length = le32(bytes, at);
  if (length < 10 || length > bytes.size() - at) return 0;
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = at; i < at + length - 4; ++i) {
    crc ^= bytes[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  crc ^= 0xFFFFFFFFu;
  return le32(bytes, at + length - 4) == crc ? length : 0;
}
inline bool isWritten(const WrittenBox& box, const std::vector<uint8_t>& bytes, size_t at, size_t length) {
  for (size_t record = 0; record < box.records(); ++record)
    if (box.end(record) - box.starts[record] == length &&
        std::equal(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + length),
                   box.bytes.begin() + static_cast<long>(box.starts[record])))
      return true;
  return false;
}
// Whether [at, end) passes the CRC as one frame once its length field says
// end - at (a frame whose length field alone is damaged).
inline bool wholeWithLength(const std::vector<uint8_t>& bytes, size_t at, size_t end) {
  if (end > bytes.size() || end < at + 10) return false;
  uint32_t length = static_cast<uint32_t>(end - at);
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = at; i < end - 4; ++i) {
    uint8_t b = i < at + 4 ? static_cast<uint8_t>(length >> (8 * (i - at))) : bytes[i];
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return le32(bytes, end - 4) == (crc ^ 0xFFFFFFFFu);
}
// Whether the frame at `at`, as long as its length field says (4 KB at
// most), passes its CRC once one of its bits is flipped back.
inline bool oneBitFromWhole(const std::vector<uint8_t>& bytes, size_t at) {
  uint32_t length = le32(bytes, at);
  if (length < 10 || length > 4096 || length > bytes.size() - at) return false;
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = at; i < at + length - 4; ++i) {
    crc ^= bytes[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  uint32_t change = (crc ^ 0xFFFFFFFFu) ^ le32(bytes, at + length - 4);
  if (change != 0 && (change & (change - 1)) == 0) return true;
  // A bit k bits before the CRC changes it by the register shifted k times.
  uint32_t place = 1;
  for (size_t k = 8 * (length - 4); k > 0; --k) {
    place = (place >> 1) ^ (0xEDB88320u & (0u - (place & 1u)));
    if (place == change) return true;
  }
  return false;
}
// Where a damaged frame at `at` ends as its CRC tells a reader that takes it
// for one whose length field alone is damaged (at the start of one of the
// next runs of good frames, at the end of the data, or where its length
// field leads with one bit flipped back), or for one with a bit flipped in
// place.
inline std::optional<size_t> endByCrc(const std::vector<uint8_t>& bytes, size_t dataEnd, size_t at) {
  if (at + 4 > bytes.size()) return std::nullopt;
  if (oneBitFromWhole(bytes, at)) return at + le32(bytes, at);
  std::vector<size_t> ends;
  for (size_t p = at + 10; p < dataEnd && ends.size() < 4; ++p) {
    if (!goodFrameLength(bytes, p)) continue;
    ends.push_back(p);
    while (p < dataEnd && goodFrameLength(bytes, p)) p += goodFrameLength(bytes, p);
  }
  for (size_t e = dataEnd; e <= dataEnd + 3; ++e) ends.push_back(e);
  uint32_t length = le32(bytes, at);
  for (int bit = 0; bit < 32; ++bit) ends.push_back(at + (length ^ (uint32_t{1} << bit)));
  for (size_t e : ends)
    if (e >= at + 10 && wholeWithLength(bytes, at, e)) return e;
  return std::nullopt;
}
// Where the data ends: zero bytes at the very end are the reserve.
inline size_t dataEnd(const DamagedBox& d) {
  size_t end = d.bytes.size();
  while (end > 0 && d.bytes[end - 1] == 0) --end;
  return end;
}
// Whether good frames back to back from `at` reach the end of the data (its
// last CRC may end in zero bytes) and hold a frame never written.
inline bool endsInFramesNotWritten(const WrittenBox& box, const DamagedBox& d, size_t at) {
  size_t end = dataEnd(d);
  bool notWritten = false;
  while (at < end) {
    size_t length = goodFrameLength(d.bytes, at);
    if (length == 0) return false;
    notWritten = notWritten || !isWritten(box, d.bytes, at, length);
    at += length;
  }
  return notWritten && at <= end + 3 && at <= d.bytes.size();
}
// The record whose frame as written starts at `start` lies at `at` with its
// length field and everything but one bit as written (a CRC tells where it
// ends then), or with all but its length field as written: where it ends as
// written, else nothing.
inline std::optional<size_t> provenDamagedFrame(const WrittenBox& box, const DamagedBox& d, size_t at,
                                                size_t start) {
  size_t record = static_cast<size_t>(std::find(box.starts.begin(), box.starts.end(), start) - box.starts.begin());
  if (record >= box.records()) return std::nullopt;
  size_t length = box.end(record) - start;
  if (at + length > d.bytes.size()) return std::nullopt;
  int flipped = 0;
  bool lengthOnly = true;
  for (size_t i = 0; i < length; ++i) {
    bool asWritten = d.origin[at + i] == start + i && d.bytes[at + i] == box.bytes[start + i];
    if (asWritten) continue;
    if (i >= 4) lengthOnly = false;
    if (d.origin[at + i] != kNoOrigin && d.origin[at + i] != start + i) {
      flipped = 2;
      continue;
    }
    flipped += __builtin_popcount(static_cast<unsigned>(d.bytes[at + i] ^ box.bytes[start + i]));
  }
  if (lengthOnly || (flipped <= 1 && length <= 4096)) return at + length;
  return std::nullopt;
}
}  // namespace detail

// Whether the damaged file reads, from its first byte on, as frames that
// pass every check, or fail it where their CRC tells where they end (one bit
// flipped, or only the length field damaged), up to a frame that passes
// every check and is none of the records as written: damage that moved
// frames a value holds exactly onto a record's start (a swap, a run put in
// or taken out with both ends at frames' edges, or at the same place inside
// two frames' length fields, so that a frame a value holds reads as one
// whose length field alone is damaged) makes a file that no reader can tell
// from one written so.
inline bool readsWholeWithFramesNotWritten(const WrittenBox& box, const DamagedBox& d) {
  std::set<size_t> starts(box.starts.begin(), box.starts.end());
  const size_t dataEnd = detail::dataEnd(d);
  for (size_t at = 0; at + 4 <= d.bytes.size();) {
    if (size_t length = detail::goodFrameLength(d.bytes, at)) {
      if (!detail::isWritten(box, d.bytes, at, length)) return true;
      at += length;
      continue;
    }
    // A damaged frame: only one whose end its CRC tells leads on.
    if (auto end = detail::endByCrc(d.bytes, dataEnd, at)) {
      at = *end;
      continue;
    }
    // Which record's frame it is: by its first byte, or the first behind its
    // length field.
    size_t start = d.origin[at];
    if (start == kNoOrigin && at + 4 < d.bytes.size() && d.origin[at + 4] != kNoOrigin && d.origin[at + 4] >= 4)
      start = d.origin[at + 4] - 4;
    if (start == kNoOrigin || !starts.count(start)) return false;
    auto end = detail::provenDamagedFrame(box, d, at, start);
    if (!end) return false;
    at = *end;
  }
  return false;
}

// Whether the length field of a record, as written, leads exactly onto a run
// of frames that go on back to back up to the end of the data and hold a
// frame never written: its length, the frames behind it and the end of the
// file agree, so the file reads as that record (damaged inside) followed by
// records, though bytes put in inside it moved frames its value holds there
// (the file cut right behind them).
inline bool aLengthAsWrittenLeadsOntoFramesNotWritten(const WrittenBox& box, const DamagedBox& d) {
  std::set<size_t> starts(box.starts.begin(), box.starts.end());
  for (size_t at = 0; at + 4 <= d.bytes.size(); ++at) {
    if (d.origin[at] == kNoOrigin || !starts.count(d.origin[at])) continue;
    bool asWritten = true;
    for (size_t i = 1; i < 4 && asWritten; ++i) asWritten = d.origin[at + i] == d.origin[at] + i;
    if (!asWritten) continue;
    size_t end = at + detail::le32(d.bytes, at);
    if (end > at && end < d.bytes.size() && detail::endsInFramesNotWritten(box, d, end)) return true;
  }
  return false;
}

// Whether the damaged file ends in a run of frames, back to back up to the
// end of its data, that holds a frame never written, while the record whose
// value held that frame has lost its length field and key before it (no
// head of it lies before the frame): the file is then one that records
// behind a damaged stretch would make as well (the value's frames cut out
// exactly, their record's head destroyed or moved away). Only for records
// made up (`madeUp`) that no record whole before the run had: a run's frame
// with the key of a record read before it is never taken.
inline bool endsInFramesOfAHeadlessValue(const WrittenBox& box, const DamagedBox& d,
                                         const std::vector<int64_t>& madeUp) {
  size_t dataEnd = detail::dataEnd(d);
  for (size_t start = 0; start < dataEnd; ++start) {
    // A run from here to the end of the data.
    size_t at = start;
    std::optional<size_t> notWritten;
    while (at < dataEnd) {
      size_t length = detail::goodFrameLength(d.bytes, at);
      if (length == 0) break;
      if (!notWritten && !detail::isWritten(box, d.bytes, at, length)) notWritten = at;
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
    for (size_t p = 0; p + 9 <= *notWritten; ++p) {
      bool whole = true;
      for (size_t i = 0; i < 9 && whole; ++i) whole = d.origin[p + i] == head + i;
      if (whole) return false;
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
// above): 1 for a file that reads whole with frames not written, or whose
// record's length as written leads onto them at its end, 2 for one ending
// in a headless value's frames (nothing lost then), 0 otherwise.
inline int untellable(const WrittenBox& box, const DamagedBox& d, const Verdict& v) {
  if (readsWholeWithFramesNotWritten(box, d)) return 1;
  if (v.lost.empty() && v.copyFault.empty() && aLengthAsWrittenLeadsOntoFramesNotWritten(box, d)) return 1;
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
