// The store's damage scan, the part of opening a box that reads what follows
// a bad frame, on any bytes and on box files damaged as the input says.
//
// Any bytes (first input byte even): the frames taken pass their checks, lie
// behind the bad frame in file order without overlapping, and the dropped
// stretches, the frames taken and the tail (the reserve or a torn write)
// cover the bytes behind the bad frame exactly once.
//
// A box file of records whose values hold frames (first byte odd), damaged
// by the operations the input spells: the same, no record is made up (but
// where the damage is one no reader can tell, see random_damage.h), no
// record whose frame is whole is lost, and no key of a record whose frame
// lies whole in a dropped stretch is handed out again.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>

#include "fuzz_common.h"
#include "random_damage.h"
#include "zelvat_ce/backend/damage_scan.h"
#include "zelvat_ce/backend/storage_backend.h"
#include "zelvat_ce/binary/binary_reader.h"
#include "zelvat_ce/binary/binary_writer.h"
#include "zelvat_ce/binary/little_endian.h"
#include "zelvat_ce/registry/type_registry.h"

using namespace zelvat;

namespace {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "damage scan: %s\n", what);
  std::abort();
}

const TypeRegistryImpl& registry() {
  static TypeRegistryImpl r;
  return r;
}

// The frames from the start as the loader reads them, up to the first bad
// one (its offset) or the end (the size).
size_t goodFramesFromStart(const Bytes& bytes, bool verbatim, std::vector<Frame>& frames) {
  size_t at = 0;
  while (at < bytes.size()) {
    if (!FrameHelper::wholeFrameAt(bytes.data(), bytes.size(), at, std::nullopt)) return at;
    try {
      BinaryReaderImpl reader(bytes.data(), bytes.size(), registry());
      reader.skip(at);
      auto frame = reader.readFrame(std::nullopt, false, static_cast<int64_t>(at), verbatim, false);
      if (!frame) return at;
      at += *frame->length;
      frames.push_back(std::move(*frame));
    } catch (const std::exception&) {
      return at;
    }
  }
  return at;
}

struct Scanned {
  std::vector<Frame> taken;
  DamageScanResult result;
};

// Scans behind the first bad frame (values kept encoded, as the storage
// worker keeps them, or read); checks what any scan must hold.
std::optional<Scanned> scan(const Bytes& bytes, bool verbatim, std::vector<Frame>& before) {
  size_t bad = goodFramesFromStart(bytes, verbatim, before);
  if (bad >= bytes.size()) return std::nullopt;
  Scanned s;
  // The keys with a record before the damage, as the box holds them then.
  std::map<int64_t, bool> held;
  bool textKeys = false;
  for (const Frame& frame : before) {
    if (frame.key.isInt()) held[frame.key.asInt()] = !frame.deleted;
    else textKeys = true;
  }
  auto readBefore = [&](const Key& key) {
    if (!key.isInt()) return textKeys;
    auto it = held.find(key.asInt());
    return it != held.end() && it->second;
  };
  DamageScan damage(bytes.data() + bad, bytes.size() - bad, static_cast<int64_t>(bad), std::nullopt, registry(), false,
                    verbatim, readBefore);
  s.result = damage.run([&](Frame&& frame) { s.taken.push_back(std::move(frame)); });
  // Frames taken: good, behind the bad one, in order, apart.
  size_t at = bad;
  std::vector<std::pair<size_t, size_t>> pieces;
  for (const Frame& frame : s.taken) {
    if (frame.offset < static_cast<int64_t>(at) || !frame.length) fail("a frame taken out of order");
    auto offset = static_cast<size_t>(frame.offset);
    if (offset + *frame.length > bytes.size()) fail("a frame taken past the file");
    if (!FrameHelper::wholeFrameAt(bytes.data(), bytes.size(), offset, std::nullopt)) fail("a bad frame taken");
    pieces.emplace_back(offset, offset + *frame.length);
    at = offset + *frame.length;
  }
  for (const auto& range : s.result.dropped) {
    if (range.begin < static_cast<int64_t>(bad) || range.end <= range.begin ||
        range.end > static_cast<int64_t>(bytes.size()))
      fail("a dropped stretch outside the damage");
    if (range.records < 0) fail("a negative count");
    pieces.emplace_back(static_cast<size_t>(range.begin), static_cast<size_t>(range.end));
  }
  std::sort(pieces.begin(), pieces.end());
  // Back to back from the bad frame up to the good data's end; then the
  // dropped last stretch, the reserve or a torn write.
  size_t covered = bad;
  for (auto [from, to] : pieces) {
    if (from != covered) fail("stretches that leave a gap or overlap");
    covered = to;
  }
  auto goodEnd = static_cast<size_t>(s.result.goodEnd);
  if (goodEnd > bytes.size() || goodEnd < bad) fail("the good data's end outside the file");
  bool zerosBehind = std::all_of(bytes.begin() + static_cast<long>(covered), bytes.end(), [](uint8_t b) { return b == 0; });
  if (!zerosBehind && !(s.result.tornTail && covered == goodEnd)) fail("bytes behind that are neither kept nor torn");
  return s;
}

// Operations of the input on a damaged copy, as damageAtRandom does them.
uint32_t take32(const uint8_t*& data, size_t& size) {
  uint32_t v = 0;
  for (int i = 0; i < 4 && size > 0; ++i, ++data, --size) v |= uint32_t{*data} << (8 * i);
  return v;
}

void damage(zelvat_test::DamagedBox& d, const uint8_t* data, size_t size) {
  while (size >= 5 && !d.bytes.empty()) {
    uint8_t op = *data++;
    --size;
    size_t n = d.bytes.size();
    size_t at = take32(data, size) % n;
    size_t length = 1 + (op >> 4) * 17 + (at % 13);
    switch (op & 7) {
      case 0:
        d.bytes[at] ^= static_cast<uint8_t>(1u << (op >> 5));
        d.origin[at] = zelvat_test::kNoOrigin;
        break;
      case 1:
        for (size_t i = at; i < std::min(n, at + length); ++i) {
          d.bytes[i] = 0;
          d.origin[i] = zelvat_test::kNoOrigin;
        }
        break;
      case 2:
        d.bytes.resize(at);
        d.origin.resize(at);
        break;
      case 3: {
        length = std::min(length, n - at);
        d.bytes.erase(d.bytes.begin() + static_cast<long>(at), d.bytes.begin() + static_cast<long>(at + length));
        d.origin.erase(d.origin.begin() + static_cast<long>(at), d.origin.begin() + static_cast<long>(at + length));
        break;
      }
      case 4: {
        size_t from = take32(data, size) % n;
        length = std::min(length, n - from);
        Bytes run(d.bytes.begin() + static_cast<long>(from), d.bytes.begin() + static_cast<long>(from + length));
        std::vector<size_t> origins(d.origin.begin() + static_cast<long>(from),
                                    d.origin.begin() + static_cast<long>(from + length));
        d.bytes.insert(d.bytes.begin() + static_cast<long>(at), run.begin(), run.end());
        d.origin.insert(d.origin.begin() + static_cast<long>(at), origins.begin(), origins.end());
        break;
      }
      case 5: {
        size_t other = take32(data, size) % n;
        size_t first = std::min(at, other), second = std::max(at, other);
        length = std::min({length, second - first, n - second});
        for (size_t i = 0; i < length; ++i) {
          std::swap(d.bytes[first + i], d.bytes[second + i]);
          std::swap(d.origin[first + i], d.origin[second + i]);
        }
        break;
      }
      case 6: {
        // A length field written anew.
        if (at + 4 > n) break;
        uint32_t value = take32(data, size);
        for (size_t i = 0; i < 4; ++i) {
          d.bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
          d.origin[at + i] = zelvat_test::kNoOrigin;
        }
        break;
      }
      default:
        d.bytes.resize(n + length * 64, 0);
        d.origin.resize(n + length * 64, zelvat_test::kNoOrigin);
        break;
    }
  }
}

Bytes frameOf(int64_t key, const Bytes& value) {
  BinaryWriterImpl writer(registry());
  writer.writeFrame(Frame(Key(key), Value::bytes(value)), std::nullopt);
  return writer.toBytes();
}

// Records 0..n-1 with byte values, some holding frames of other records,
// of the next keys, of their own, deletions and a small box file.
zelvat_test::WrittenBox boxFrom(uint32_t seed, std::vector<Bytes>& values) {
  std::mt19937 random(seed);
  auto uniform = [&](size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(random); };
  zelvat_test::WrittenBox box;
  size_t records = uniform(4, 40);
  for (size_t i = 0; i < records; ++i) {
    std::string text = "<sip:" + std::to_string(i) + "@pbx>";
    Bytes value(text.begin(), text.end());
    std::vector<Bytes> held;
    if (uniform(0, 2) == 0) {
      for (size_t n = uniform(1, 4); n-- > 0;) {
        switch (uniform(0, 4)) {
          case 0: held.push_back(frameOf(static_cast<int64_t>(uniform(0, records)), Bytes{'F', 'A', 'K', 'E'})); break;
          case 1: held.push_back(frameOf(static_cast<int64_t>(i + 1), Bytes{'n', 'e', 'x', 't'})); break;
          case 2: held.push_back(frameOf(static_cast<int64_t>(i), Bytes{'o', 'w', 'n'})); break;
          case 3: {
            BinaryWriterImpl writer(registry());
            writer.writeFrame(Frame::deletion(Key(static_cast<int64_t>(uniform(0, records)))), std::nullopt);
            held.push_back(writer.toBytes());
            break;
          }
          default:
            for (int64_t key = 0; key < 4; ++key) held.push_back(frameOf(key, Bytes{'b', 'o', 'x'}));
            break;
        }
      }
    }
    size_t heldAt = value.size();
    for (const auto& f : held) value.insert(value.end(), f.begin(), f.end());
    box.starts.push_back(box.bytes.size());
    size_t at = box.bytes.size() + 14 + heldAt;
    for (const auto& f : held) {
      box.heldFrames.emplace_back(at, at + f.size());
      at += f.size();
    }
    Bytes frame = frameOf(static_cast<int64_t>(i), value);
    box.bytes.insert(box.bytes.end(), frame.begin(), frame.end());
    values.push_back(std::move(value));
  }
  return box;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<Frame> before;
  if ((data[0] & 1) == 0) {
    scan(Bytes(data + 1, data + size), (data[0] & 2) != 0, before);
    return 0;
  }
  const uint8_t* ops = data + 1;
  size_t left = size - 1;
  uint32_t seed = take32(ops, left);
  std::vector<Bytes> values;
  zelvat_test::WrittenBox box = boxFrom(seed, values);
  zelvat_test::DamagedBox d{box.bytes, {}, ""};
  for (size_t i = 0; i < d.bytes.size(); ++i) d.origin.push_back(i);
  damage(d, ops, left);
  auto scanned = scan(d.bytes, false, before);
  if (!scanned) return 0;
  // The box as opened: the frames before the damage, then those taken.
  std::map<int64_t, Bytes> entries;
  bool textKey = false;
  auto replay = [&](const Frame& frame) {
    if (!frame.key.isInt()) {
      textKey = true;
      return;
    }
    if (frame.deleted) entries.erase(frame.key.asInt());
    else entries[frame.key.asInt()] = frame.copyValue().asBytes();
  };
  for (const Frame& frame : before) replay(frame);
  for (const Frame& frame : scanned->taken) replay(frame);
  std::map<int64_t, bool> listed;
  for (const auto& [key, value] : entries)
    listed[key] = key >= 0 && static_cast<size_t>(key) < values.size() && values[static_cast<size_t>(key)] == value;
  std::vector<std::pair<size_t, size_t>> ranges;
  Bytes copy;
  for (const auto& range : scanned->result.dropped) {
    ranges.emplace_back(static_cast<size_t>(range.begin), static_cast<size_t>(range.end));
    copy.insert(copy.end(), d.bytes.begin() + range.begin, d.bytes.begin() + range.end);
  }
  auto verdict = zelvat_test::judge(box, d, listed, ranges, copy);
  if (!verdict.copyFault.empty()) fail(verdict.copyFault.c_str());
  if (textKey) verdict.madeUp.push_back("a text key");
  if (!verdict.madeUp.empty()) {
    if (zelvat_test::untellable(box, d, verdict) == 0) fail("a record made up");
    return 0;
  }
  // With nothing made up, nothing whole may be missing but what the copy holds.
  if (!verdict.lost.empty()) fail("a whole record neither listed nor kept");
  // The key of a record kept in the copy is never handed out again: it is at
  // most the highest key loaded, or reserved.
  int64_t highest = -1;
  for (const auto* frames : {&before, &scanned->taken})
    for (const Frame& frame : *frames)
      if (frame.key.isInt() && !frame.deleted) highest = std::max(highest, frame.key.asInt());
  std::vector<int64_t> reserved = keysToReserve(scanned->result, highest);
  std::sort(reserved.begin(), reserved.end());
  for (size_t record = 0; record < box.records(); ++record) {
    auto key = static_cast<int64_t>(record);
    if (listed.count(key) || key <= highest || std::binary_search(reserved.begin(), reserved.end(), key)) continue;
    auto at = zelvat_test::wholeAt(box, d, record);
    if (!at) continue;
    size_t end = *at + box.end(record) - box.starts[record];
    for (auto [from, to] : ranges)
      if (from <= *at && end <= to) fail("the key of a record kept in the copy handed out again");
  }
  return 0;
}
