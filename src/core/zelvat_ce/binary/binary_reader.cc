/*
 * Decodes box frames and the values in them from a byte buffer, moving one offset forward under a
 * limit. A frame is checked by length and checksum first; then the limit is drawn in to the end of
 * its value, the key is read, and the value is decoded, left out or kept encoded as the caller
 * asks. Containers and adapters call back into the same reader, so they share its offset and
 * limit. A frame that is cut short or fails its checksum gives false with the offset put back,
 * whereas bad content inside a frame that passed throws.
 */
#include "zelvat_ce/binary/binary_reader.h"

#include <cmath>
#include <cstring>

#include "helper/string_utils.h"
#include "zelvat_ce/binary/little_endian.h"
#include "zelvat_ce/util/crc32.h"
#include "zelvat_ce/util/logger.h"
#include "zelvat_ce/util/zelvat_error.h"

namespace zelvat {

namespace {
// Values nest (lists in maps in lists); a damaged or hostile buffer must not
// be able to exhaust the stack.
constexpr int kMaxDepth = 512;

const char* kCrcRecomputeWarning =
    "WARNING: CRC recompute needed for frame. This happens when IsolatedZelvat was used with encryption before it was "
    "properly handled. IsolatedZelvat will continue to work, but read performance may be degraded for old entries. To "
    "restore performance, rewrite all box entries. This only needs to be done once.\n"
    "\n"
    "EXAMPLE:\n"
    "for (const auto& key : box->keys()) box->put(key, box->get(key));";

const char* kUnknownTypeHelp =
    " Did you forget to register an adapter? Adapters generated for the records of older versions must be registered "
    "under their old type ids (see the storage migration notes). A type id that never existed means the box is "
    "corrupted and cannot be repaired automatically. In a program with several workers, send every store call "
    "through IsolatedZelvat.";
}  // namespace

// The buffer is not copied: it must outlive the reader and the text views that readText returns.
BinaryReaderImpl::BinaryReaderImpl(const uint8_t* data, size_t size, const TypeRegistry& registry)
    : data_(data), limit_(size), registry_(registry) {}

void BinaryReaderImpl::require(size_t bytes) const {
  // Subtracting keeps the test from overflowing for a huge count, which offset_ + bytes could do;
  // it relies on offset_ never passing limit_.
  if (limit_ - offset_ < bytes) throw RangeError("Not enough bytes available.");
}

void BinaryReaderImpl::skip(size_t bytes) {
  require(bytes);
  offset_ += bytes;
}

uint8_t BinaryReaderImpl::readByte() {
  require(1);
  return data_[offset_++];
}

bool BinaryReaderImpl::readBool() { return readByte() != 0; }

uint16_t BinaryReaderImpl::readWord() {
  require(2);
  // Low byte first: 0x34 0x12 gives 0x1234.
  uint16_t v = data_[offset_] | (data_[offset_ + 1] << 8);
  offset_ += 2;
  return v;
}

uint32_t BinaryReaderImpl::readUint32() {
  require(4);
  const uint8_t* p = data_ + offset_;
  uint32_t v = readLe32(p);
  offset_ += 4;
  return v;
}

int32_t BinaryReaderImpl::readInt32() { return static_cast<int32_t>(readUint32()); }

uint32_t BinaryReaderImpl::readCount() { return readUint32(); }

double BinaryReaderImpl::readDouble() {
  require(8);
  uint64_t bits = 0;
  // Built from the last byte down, so the stored little-endian order is read alike on any host.
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | data_[offset_ + i];
  offset_ += 8;
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

namespace {
// The upper literal rounds to 2^63 as a double, the first value that no longer fits, hence the >=
// in its test.
int64_t toInt(double d) {
  if (!std::isfinite(d)) throw UnsupportedError("Unsupported operation: Infinity or NaN toInt");
  // Beyond the 64-bit range the value saturates rather than overflowing.
  if (d >= 9223372036854775807.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  // The range tests above must come first, as casting a double outside the 64-bit range is
  // undefined. -2.7 gives -2.
  return static_cast<int64_t>(d);  // truncates toward zero
}
}  // namespace

// Integers are stored as doubles, so they are exact only up to 2^53 in magnitude.
int64_t BinaryReaderImpl::readInt() { return toInt(readDouble()); }

std::string BinaryReaderImpl::readString(std::optional<size_t> byteCount) {
  return std::string(readText(byteCount ? *byteCount : readCount()));
}

std::string_view BinaryReaderImpl::readText(size_t n) {
  require(n);
  const char* p = reinterpret_cast<const char*>(data_ + offset_);
  // Checked before the offset moves; the view returned points into the buffer.
  if (!helper::StringUtils::isValidUtf8(std::string_view(p, n))) throw FormatError("FormatException: Invalid UTF-8 byte sequence");
  offset_ += n;
  return std::string_view(p, n);
}

std::vector<uint8_t> BinaryReaderImpl::readByteList() {
  uint32_t n = readCount();
  require(n);
  std::vector<uint8_t> out(data_ + offset_, data_ + offset_ + n);
  offset_ += n;
  return out;
}

std::vector<int64_t> BinaryReaderImpl::readIntList() {
  uint32_t n = readCount();
  // Tested before reserve, so a damaged count cannot ask for more memory than the buffer could
  // fill. The widening matters where int has 32 bits: 2^29 elements times 8 would wrap to 0 and
  // pass.
  require(size_t{n} * 8);
  std::vector<int64_t> out;
  out.reserve(n);
  for (uint32_t i = 0; i < n; ++i) out.push_back(readInt());
  return out;
}

std::vector<double> BinaryReaderImpl::readDoubleList() {
  uint32_t n = readCount();
  require(size_t{n} * 8);
  std::vector<double> out;
  out.reserve(n);
  for (uint32_t i = 0; i < n; ++i) out.push_back(readDouble());
  return out;
}

std::vector<bool> BinaryReaderImpl::readBoolList() {
  uint32_t n = readCount();
  require(n);
  std::vector<bool> out;
  out.reserve(n);
  for (uint32_t i = 0; i < n; ++i) out.push_back(readBool());
  return out;
}

std::vector<std::string> BinaryReaderImpl::readStringList() {
  uint32_t n = readCount();
  require(size_t{n} * 4);  // every element has at least its length field
  std::vector<std::string> out;
  out.reserve(n);
  for (uint32_t i = 0; i < n; ++i) out.push_back(readString());
  return out;
}

ValueList BinaryReaderImpl::readList() {
  uint32_t n = readCount();
  require(n);  // every element has at least its type id
  ValueList out;
  out.reserve(n);
  for (uint32_t i = 0; i < n; ++i) out.push_back(readNested());
  return out;
}

ValueMap BinaryReaderImpl::readMap() {
  uint32_t n = readCount();
  // A key and a value take at least a type id byte each.
  require(size_t{n} * 2);
  ValueMap out;
  out.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    // Read in two statements because the key lies first; as arguments of one call their order
    // would not be fixed.
    Value k = readNested();
    Value v = readNested();
    out.emplace_back(std::move(k), std::move(v));
  }
  return out;
}

// The element count comes before the name, and the keys it counts come after the name.
ObjectList BinaryReaderImpl::readZelvatList() {
  uint32_t n = readCount();
  uint8_t nameLength = readByte();
  require(nameLength);
  ObjectList out;
  // One byte per character of the name.
  for (uint8_t i = 0; i < nameLength; ++i) {
    uint8_t c = data_[offset_++];
    if (c < 0x80) {
      out.boxName.push_back(static_cast<char>(c));
    } else {
      // Bytes from 0x80 on become two UTF-8 bytes: 0xE9 gives 0xC3 0xA9.
      out.boxName.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.boxName.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  // The shortest key is an empty string: its type byte and a zero length byte.
  require(size_t{n} * 2);
  out.keys.reserve(n);
  for (uint32_t i = 0; i < n; ++i) out.keys.push_back(readKey());
  return out;
}

Value BinaryReaderImpl::readNested() {
  // Counts the levels open at once, not the elements read. The throw skips the decrement below, so
  // the count is set back by hand.
  if (++depth_ > kMaxDepth) {
    depth_ = 0;
    throw ZelvatError("Value nesting deeper than " + std::to_string(kMaxDepth) + " levels.");
  }
  Value v = read();
  --depth_;
  return v;
}

Value BinaryReaderImpl::read() {
  int typeId = readByte();
  // 21 is no type of its own but says that the real id follows in two bytes.
  if (typeId == 21) typeId = readWord();
  switch (typeId) {
    case 0: return Value();
    case 1: return Value(readInt());
    case 2: return Value(readDouble());
    case 3: return Value(readBool());
    case 4: return Value(readString());
    case 5: return Value::bytes(readByteList());
    case 6: return Value::intList(readIntList());
    case 7: return Value::doubleList(readDoubleList());
    case 8: return Value::boolList(readBoolList());
    case 9: return Value::stringList(readStringList());
    case 10: return Value::list(readList());
    case 11: return Value::map(readMap());
    case 12: return Value::objectList(readZelvatList());
    // Sets are stored just like the lists of the same element type; only the type id tells them
    // apart.
    case 13: return Value::intSet(readIntList());
    case 14: return Value::doubleSet(readDoubleList());
    case 15: return Value::stringSet(readStringList());
    case 19: return Value::set(readList());
    default: break;
  }
  const ResolvedAdapter* resolved = registry_.findAdapterForTypeId(typeId);
  if (!resolved)
    throw ZelvatError("Cannot read, unknown typeId: " + std::to_string(typeId) + "." + kUnknownTypeHelp);
  // The adapter takes its fields from this same reader and must consume exactly its own bytes when
  // it is nested, or the next element is read from the wrong place.
  return resolved->adapter->read(*this);
}

// A string key has a one-byte length, so it holds at most 255 bytes; an integer key is unsigned
// and 32 bits wide.
Key BinaryReaderImpl::readKey() {
  uint8_t type = readByte();
  if (type == 0) return Key(readUint32());
  if (type == 1) {
    uint8_t n = readByte();
    return Key(readText(n));
  }
  throw ZelvatError("Unsupported key type. Frame might be corrupted.");
}

std::optional<Frame> BinaryReaderImpl::readFrame(std::optional<uint32_t> keyCrc, bool lazy, int64_t frameOffset,
                                                 bool verbatim, bool keepEncoded) {
  std::optional<Frame> frame;
  // The optional stays empty when no whole, matching frame starts here.
  readFrameTo([&](Frame&& f) { frame.emplace(std::move(f)); }, keyCrc, lazy, frameOffset, verbatim, keepEncoded);
  return frame;
}

bool BinaryReaderImpl::readFrameInto(FrameChunk& out, std::optional<uint32_t> keyCrc, bool lazy,
                                     int64_t frameOffset, bool verbatim, bool keepEncoded) {
  return readFrameTo([&](Frame&& f) { out.push_back(std::move(f)); }, keyCrc, lazy, frameOffset, verbatim,
                     keepEncoded);
}

// Layout of a frame: 4 bytes of length, the key, the value if there is one, 4 bytes of checksum.
// The frame goes to take, so both callers above can move it straight to where they keep it.
template <typename Take>
bool BinaryReaderImpl::readFrameTo(Take&& take, std::optional<uint32_t> keyCrc, bool lazy, int64_t frameOffset,
                                   bool verbatim, bool keepEncoded) {
  if (availableBytes() < 4) return false;
  size_t start = offset_;
  uint32_t length = readUint32();
  // The length counts itself and the checksum, hence the minimum of 8. Its own 4 bytes are already
  // read: a length of 20 needs 16 more.
  if (length < 8 || length == UINT32_MAX || availableBytes() < size_t{length} - 4) {
    offset_ = start;
    return false;
  }
  const uint8_t* c = data_ + start + length - 4;
  uint32_t stored = readLe32(c);
  // The checksum covers the length field too and starts from the key's CRC, so a frame written
  // under another key does not normally match.
  uint32_t crc = Crc32::compute(data_, start, length - 4, keyCrc.value_or(0));
  if (crc != stored) {
    // A frame whose checksum was made without the key's CRC is still accepted, at the cost of a
    // second pass over its bytes.
    if (!keyCrc || Crc32::compute(data_, start, length - 4, 0) != stored) {
      offset_ = start;
      return false;
    }
    if (!crcWarningShown_) {
      crcWarningShown_ = true;
      Logger::w(kCrcRecomputeWarning);
    }
  }
  size_t regionEnd = start + length - 4;
  size_t savedLimit = limit_;
  // Nothing read for the key or value can run into the checksum or the next frame.
  limit_ = regionEnd;
  // Made in place: each branch returns the frame itself, not a copy.
  Frame frame = [&] {
    Key key = readKey();
    // A key with no value behind it marks a deletion.
    if (offset_ == regionEnd) return Frame::deletion(std::move(key));
    // The value is not parsed, though the checksum above has already covered its bytes.
    if (lazy) return Frame::lazyFrame(std::move(key));
    // The value is kept as it is stored, type id included, without being decoded.
    if (verbatim) {
      if (keepEncoded)
        return Frame::withEncodedValue(std::move(key), Frame::Encoded::bytes, data_ + offset_,
                                       static_cast<uint32_t>(regionEnd - offset_));
      return Frame(std::move(key), Value::bytes(std::vector<uint8_t>(data_ + offset_, data_ + regionEnd)));
    }
    if (keepEncoded && data_[offset_] == 4) {
      // A text: the same checks as reading it, without making the string yet.
      skip(1);
      size_t n = readCount();
      require(n);
      const char* p = reinterpret_cast<const char*>(data_ + offset_);
      if (!helper::StringUtils::isValidUtf8(std::string_view(p, n)))
        throw FormatError("FormatException: Invalid UTF-8 byte sequence");
      return Frame::withEncodedValue(std::move(key), Frame::Encoded::text, data_ + offset_, static_cast<uint32_t>(n));
    }
    // More than 5 bytes means type id, count and at least one element; an empty list takes the
    // plain read below.
    if (keepEncoded && data_[offset_] == 5 && availableBytes() > 5 && readLe32(data_ + offset_ + 1) != 0) {
      // A byte list stays in the loaded bytes too: a large one made at
      // open held the box file twice.
      skip(1);
      size_t n = readCount();
      require(n);
      return Frame::withEncodedValue(std::move(key), Frame::Encoded::bytes, data_ + offset_, static_cast<uint32_t>(n));
    }
    return Frame(std::move(key), read());
  }();
  frame.length = length;
  frame.offset = frameOffset;
  // Set from the frame's length, not from what was read, since a lazy or verbatim read stops
  // early. A frame of length 20 at 100 has its checksum at 116 and the next frame at 120.
  offset_ = regionEnd + 4;
  limit_ = savedLimit;
  // Handed over last, when the reader already stands at the next frame with its old limit.
  take(std::move(frame));
  return true;
}

}  // namespace zelvat
