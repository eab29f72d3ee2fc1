/*
 * Encodes values, keys and frames low byte first into one growing buffer, with offset_ marking
 * where the next byte goes. Output passes through writeByte and writeRaw, which call reserve
 * before they store. write puts a type id ahead of the payload and calls itself for the elements
 * of lists and maps, while adapters write objects into the same writer. A frame's length comes
 * first but is known last, so it is patched in once key and value are written, and the CRC is
 * computed after that.
 */
#include "zelvat_ce/binary/binary_writer.h"

#include <algorithm>
#include <cstring>

#include "helper/string_utils.h"
#include "zelvat_ce/binary/binary_reader.h"
#include "zelvat_ce/util/crc32.h"
#include "zelvat_ce/util/logger.h"
#include "zelvat_ce/util/zelvat_error.h"

namespace zelvat {

namespace {
constexpr size_t kInitialSize = 4096;
constexpr size_t kDoublingLimit = size_t{1} << 20;
constexpr int64_t kMaxSafeInteger = 9007199254740991LL;

// The smallest power of two that is at least n: 0 and 1 give 1, 4096 stays 4096 and 4097 gives
// 8192.
size_t nextPowerOfTwo(size_t n) {
  size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}
}  // namespace

BinaryWriterImpl::BinaryWriterImpl(const TypeRegistry& registry) : registry_(registry), buffer_(kInitialSize) {}
BinaryWriterImpl::BinaryWriterImpl(const TypeRegistry& registry, size_t initialSize)
    : registry_(registry), buffer_(initialSize == 0 ? 1 : initialSize) {}

// Makes room for n more bytes, keeping those already written. With 4090 of 4096 bytes used, asking
// for 10 needs 4100, and the next power of two from 8200 is 16384. Growing replaces the buffer, so
// pointers taken from it earlier are no longer valid.
void BinaryWriterImpl::reserve(size_t n) {
  if (buffer_.size() - offset_ >= n) return;
  size_t needed = offset_ + n;
  size_t size = nextPowerOfTwo(2 * needed);
  // Past 1 MB the buffer is not doubled: one frame of 100 MB made it 256 MB.
  // It grows by half, or to what it must hold and a sixteenth more (room
  // for the CRC and a few frames after a large one).
  if (size > kDoublingLimit) size = std::max(needed + needed / 16 + kInitialSize, buffer_.size() + buffer_.size() / 2);
  std::vector<uint8_t> bigger(size);
  std::memcpy(bigger.data(), buffer_.data(), offset_);
  buffer_.swap(bigger);
}

void BinaryWriterImpl::writeRaw(const uint8_t* bytes, size_t n) {
  reserve(n);
  // An empty vector may give a null pointer, which memcpy must not get even for zero bytes.
  if (n) std::memcpy(buffer_.data() + offset_, bytes, n);
  offset_ += n;
}

void BinaryWriterImpl::writeByte(uint8_t byte) {
  reserve(1);
  buffer_[offset_++] = byte;
}

void BinaryWriterImpl::writeBool(bool value) { writeByte(value ? 1 : 0); }

void BinaryWriterImpl::writeWord(uint32_t value) {
  uint8_t b[2] = {uint8_t(value), uint8_t(value >> 8)};
  writeRaw(b, 2);
}

void BinaryWriterImpl::writeUint32(uint32_t value) {
  uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
  writeRaw(b, 4);
}

void BinaryWriterImpl::writeInt32(int32_t value) { writeUint32(static_cast<uint32_t>(value)); }

// The bit pattern is copied to an integer and split by shifts, so the stored order does not depend
// on the host's byte order.
void BinaryWriterImpl::writeDouble(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = uint8_t(bits >> (8 * i));
  writeRaw(b, 8);
}

// A value above the limit is still written after the warning, rounded to the nearest double:
// 9007199254740993 is stored as 9007199254740992.
void BinaryWriterImpl::writeInt(int64_t value) {
  if (value > kMaxSafeInteger)
    Logger::w(
        "WARNING: Writing integer values greater than 2^53 will result in precision loss. This is due to Zelvat "
        "storing all numbers as 64 bit floats. Consider using a BigInt.");
  writeDouble(static_cast<double>(value));
}

void BinaryWriterImpl::writeString(const std::string& text, bool writeByteCount) {
  writeText(text, writeByteCount);
}

void BinaryWriterImpl::writeText(std::string_view text, bool writeByteCount) {
  // Text that is not UTF-8 would make the whole box unreadable later.
  if (!helper::StringUtils::isValidUtf8(text)) throw FormatError("FormatException: Invalid UTF-8 text cannot be stored");
  // The check comes before the count, so refused text adds neither count nor bytes. A type id that
  // write has already put down stays in the buffer.
  if (writeByteCount) writeUint32(static_cast<uint32_t>(text.size()));
  writeRaw(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void BinaryWriterImpl::writeByteList(const std::vector<uint8_t>& bytes, bool writeLength) {
  if (writeLength) writeUint32(static_cast<uint32_t>(bytes.size()));
  writeRaw(bytes.data(), bytes.size());
}

void BinaryWriterImpl::writeIntList(const std::vector<int64_t>& list, bool writeLength) {
  if (writeLength) writeUint32(static_cast<uint32_t>(list.size()));
  // Room for the whole list at once, 8 bytes an element, so the loop does not have to grow the
  // buffer step by step.
  reserve(list.size() * 8);
  for (int64_t v : list) writeDouble(static_cast<double>(v));
}

void BinaryWriterImpl::writeDoubleList(const std::vector<double>& list, bool writeLength) {
  if (writeLength) writeUint32(static_cast<uint32_t>(list.size()));
  reserve(list.size() * 8);
  for (double v : list) writeDouble(v);
}

void BinaryWriterImpl::writeBoolList(const std::vector<bool>& list, bool writeLength) {
  if (writeLength) writeUint32(static_cast<uint32_t>(list.size()));
  reserve(list.size());
  for (bool v : list) writeBool(v);
}

void BinaryWriterImpl::writeStringList(const std::vector<std::string>& list, bool writeLength) {
  if (writeLength) writeUint32(static_cast<uint32_t>(list.size()));
  for (const auto& s : list) writeString(s);
}

void BinaryWriterImpl::writeList(const ValueList& list, bool writeLength) {
  if (writeLength) writeUint32(static_cast<uint32_t>(list.size()));
  // write is virtual, so in a derived writer the elements take that writer's form too.
  for (const auto& v : list) write(v);
}

void BinaryWriterImpl::writeMap(const ValueMap& map, bool writeLength) {
  // The count is of pairs, not of values: a map of 3 entries stores 3 and then six values, each
  // key followed by its value.
  if (writeLength) writeUint32(static_cast<uint32_t>(map.size()));
  for (const auto& [k, v] : map) {
    write(k);
    write(v);
  }
}

// Stores the number of keys, the name's length in one byte, the name, then the keys.
void BinaryWriterImpl::writeZelvatList(const ObjectList& list) {
  writeUint32(static_cast<uint32_t>(list.keys.size()));
  // The name is stored one byte per character (Latin-1).
  std::vector<uint8_t> name;
  const std::string& n = list.boxName;
  for (size_t i = 0; i < n.size(); ++i) {
    auto c = static_cast<uint8_t>(n[i]);
    // A two-byte UTF-8 sequence becomes one byte. For C3 A9, the low bits 03 shifted left by six
    // give C0, and joined with 29 they give E9. The index then steps over the second byte.
    if ((c & 0xE0) == 0xC0 && i + 1 < n.size()) {
      name.push_back(static_cast<uint8_t>(((c & 0x1F) << 6) | (static_cast<uint8_t>(n[i + 1]) & 0x3F)));
      ++i;
    } else {
      name.push_back(c);
    }
  }
  // The limit applies to the converted name, since that length must fit in one byte. A name of 200
  // two-byte characters has 400 bytes in memory but passes as 200.
  if (name.size() > 255) throw ZelvatError("Box names need to be at most 255 characters long.");
  writeByte(static_cast<uint8_t>(name.size()));
  writeRaw(name.data(), name.size());
  for (const auto& k : list.keys) writeKey(k);
}

// Ids up to 255 take one byte. A larger one is announced by the byte 21 and follows as a word, so
// 300 becomes 21, 44, 1.
void BinaryWriterImpl::writeTypeId(int typeId) {
  if (typeId <= 255) {
    writeByte(static_cast<uint8_t>(typeId));
  } else {
    writeByte(21);
    writeWord(static_cast<uint32_t>(typeId));
  }
}

const ResolvedAdapter& BinaryWriterImpl::adapterFor(const Value& value) const {
  const ResolvedAdapter* resolved = registry_.findAdapterForValue(value);
  if (!resolved)
    throw ZelvatError("Cannot write, unknown type: " + value.typeName() + ". Did you forget to register an adapter?");
  return *resolved;
}

// Sets use the same payload writers as the matching lists, so the type id is all that tells them
// apart in the output.
void BinaryWriterImpl::write(const Value& value) {
  using K = Value::Kind;
  switch (value.kind()) {
    case K::null: writeByte(0); return;
    case K::integer: writeByte(1); writeInt(value.asInt()); return;
    case K::number: writeByte(2); writeDouble(value.asDouble()); return;
    case K::boolean: writeByte(3); writeBool(value.asBool()); return;
    case K::text: writeByte(4); writeString(value.asString()); return;
    case K::objectList: writeByte(12); writeZelvatList(value.asObjectList()); return;
    case K::bytes: writeByte(5); writeByteList(value.asBytes()); return;
    case K::intList: writeByte(6); writeIntList(value.asIntList()); return;
    case K::doubleList: writeByte(7); writeDoubleList(value.asDoubleList()); return;
    case K::boolList: writeByte(8); writeBoolList(value.asBoolList()); return;
    case K::stringList: writeByte(9); writeStringList(value.asStringList()); return;
    case K::list: writeByte(10); writeList(value.asList()); return;
    case K::intSet: writeByte(13); writeIntList(value.asIntList()); return;
    case K::doubleSet: writeByte(14); writeDoubleList(value.asDoubleList()); return;
    case K::stringSet: writeByte(15); writeStringList(value.asStringList()); return;
    case K::set: writeByte(19); writeList(value.asList()); return;
    case K::map: writeByte(11); writeMap(value.asMap()); return;
    case K::object: {
      // The adapter is looked up before the type id is written, so an unknown type throws without
      // leaving a part of this value behind.
      const ResolvedAdapter& resolved = adapterFor(value);
      writeTypeId(resolved.typeId);
      resolved.adapter->write(*this, value);
      return;
    }
  }
}

// A leading 0 marks an integer key of four bytes, a leading 1 a text key with a one-byte length.
// Key 5 becomes 0, 5, 0, 0, 0 and key "ab" becomes 1, 2, 97, 98.
void BinaryWriterImpl::writeKey(const Key& key) {
  if (key.isInt()) {
    writeByte(0);
    writeUint32(static_cast<uint32_t>(key.asInt()));
  } else {
    std::string_view s = key.text();
    writeByte(1);
    writeByte(static_cast<uint8_t>(s.size()));
    // The length is already written as a single byte, so writeText must not add its four-byte
    // count.
    writeText(s, false);
  }
}

// The stored length covers the whole frame, its own four bytes and the CRC included. Key 5 with
// the value true takes 4 + 5 + 2 + 4 = 15 bytes; a deleted frame with that key has no value part
// and takes 13.
uint32_t BinaryWriterImpl::writeFrame(const Frame& frame, std::optional<uint32_t> keyCrc, bool verbatim) {
  // Kept as an offset because the buffer may move while key and value are written.
  size_t start = offset_;
  writeUint32(0);  // length, filled in below
  writeKey(frame.key);
  if (!frame.deleted && frame.encodedKind() != Frame::Encoded::none) {
    writeEncodedValue(frame, verbatim);
  } else if (!frame.deleted) {
    // Both branches lvalues, so the value is not copied.
    static const Value kNull;
    const Value& value = frame.value() ? *frame.value() : kNull;
    if (verbatim) {
      // A deleted frame is one without value bytes, so an empty verbatim value would produce
      // exactly the same bytes as a deletion.
      if (value.kind() != Value::Kind::bytes || value.asBytes().empty())
        throw ZelvatError("A verbatim frame needs its value as encoded bytes.");
      writeRaw(value.asBytes().data(), value.asBytes().size());
    } else {
      write(value);
    }
  }
  // The 4 stands for the CRC, which is not written yet.
  size_t length = offset_ - start + 4;
  // 4 GB - 1 itself is kept back: a frame's length in memory (FrameLength)
  // stands for "none" with it.
  if (length >= UINT32_MAX) throw ZelvatError("Frame too large.");
  auto len = static_cast<uint32_t>(length);
  uint8_t* p = buffer_.data() + start;
  p[0] = uint8_t(len); p[1] = uint8_t(len >> 8); p[2] = uint8_t(len >> 16); p[3] = uint8_t(len >> 24);
  // The CRC covers the length field as well, so the length must be in place before this. It starts
  // from keyCrc, or from 0 when none is given.
  writeUint32(Crc32::compute(buffer_.data(), start, offset_ - start, keyCrc.value_or(0)));
  return len;
}

// With an integer key and a plain byte list of 5000 bytes, the buffer gets 4 + 5 + 5 = 14 bytes
// and then the CRC, while the length says 5018. The caller must write the 14 bytes, the run and
// the last 4 in that order, and keep the frame's bytes alive until then.
uint32_t BinaryWriterImpl::writeFrameAround(const Frame& frame, std::optional<uint32_t> keyCrc, bool verbatim,
                                            size_t atLeast, std::span<const uint8_t>& outside) {
  outside = {};
  const uint8_t* data = nullptr;
  size_t size = 0;
  if (!frame.deleted && frame.encodedKind() == Frame::Encoded::bytes) {
    data = frame.encodedData();
    size = frame.encodedSize();
  } else if (!frame.deleted && frame.encodedKind() == Frame::Encoded::none && frame.value() &&
             frame.value()->kind() == Value::Kind::bytes) {
    data = frame.value()->asBytes().data();
    size = frame.value()->asBytes().size();
  }
  // Encoded text leaves size at 0 and so goes through writeFrame, where its UTF-8 is checked.
  if (size < atLeast || size == 0) return writeFrame(frame, keyCrc, verbatim);
  // The bytes writeFrame would write: a byte list's type id and count before
  // its bytes; a verbatim value is its bytes.
  size_t start = offset_;
  writeUint32(0);  // length, filled in below
  writeKey(frame.key);
  if (!verbatim) {
    writeByte(5);
    if (size > UINT32_MAX) throw ZelvatError("Frame too large.");
    writeUint32(static_cast<uint32_t>(size));
  }
  // The run is not in the buffer, so its size is added by hand.
  size_t length = offset_ - start + size + 4;
  if (length >= UINT32_MAX) throw ZelvatError("Frame too large.");
  auto len = static_cast<uint32_t>(length);
  uint8_t* p = buffer_.data() + start;
  p[0] = uint8_t(len); p[1] = uint8_t(len >> 8); p[2] = uint8_t(len >> 16); p[3] = uint8_t(len >> 24);
  // The CRC of the bytes before the run, continued over the run.
  uint32_t crc = Crc32::compute(buffer_.data(), start, offset_ - start, keyCrc.value_or(0));
  writeUint32(Crc32::compute(data, 0, size, crc));
  outside = std::span<const uint8_t>(data, size);
  return len;
}

void BinaryWriterImpl::writeEncodedValue(const Frame& frame, bool verbatim) {
  // The same bytes as writing the made value: a verbatim value as it is, a
  // text or a byte list with its type id and length.
  const uint8_t* data = frame.encodedData();
  uint32_t size = frame.encodedSize();
  bool text = frame.encodedKind() == Frame::Encoded::text;
  if (verbatim) {
    // Encoded text is bare characters without a type id, so written as it is it could not be told
    // apart as text.
    if (text || size == 0) throw ZelvatError("A verbatim frame needs its value as encoded bytes.");
    writeRaw(data, size);
    return;
  }
  if (text) {
    writeByte(4);
    writeText(std::string_view(reinterpret_cast<const char*>(data), size), true);
  } else {
    writeByte(5);
    writeUint32(size);
    writeRaw(data, size);
  }
}

void BinaryWriterImpl::reset() {
  offset_ = 0;
  // Shrinking a vector's size would keep its memory; swapping with a fresh one releases it.
  if (buffer_.size() > (size_t{1} << 20)) std::vector<uint8_t>(kInitialSize).swap(buffer_);
}

std::vector<uint8_t> BinaryWriterImpl::toBytes() const {
  return std::vector<uint8_t>(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
}

// The vector is cut to the bytes written and then moved out. The writer can still be used: its
// buffer is empty, and the next write allocates through reserve.
std::vector<uint8_t> BinaryWriterImpl::takeBytes() {
  buffer_.resize(offset_);
  offset_ = 0;
  return std::move(buffer_);
}

void RawObjectWriter::write(const Value& value) {
  if (value.kind() != Value::Kind::object) {
    // Containers recurse through the virtual write, so their elements use
    // this variant as well.
    BinaryWriterImpl::write(value);
    return;
  }
  const ResolvedAdapter& resolved = adapterFor(value);
  // The payload goes to a separate writer first because its length stands before it. That writer
  // is of this class too, so objects nested in the payload get their own prefixes.
  RawObjectWriter inner(registry_);
  resolved.adapter->write(inner, value);
  writeTypeId(resolved.typeId);
  // Internal types go without mark and length. For others with a one-byte id, a payload of 20
  // bytes takes 1 + 1 + 4 + 20 = 26.
  if (!TypeRegistryImpl::isInternalTypeId(resolved.typeId)) {
    writeBool(resolved.adapter->isEnumValue(*value.asObject()));
    writeInt32(static_cast<int32_t>(inner.size()));
  }
  writeRaw(inner.data(), inner.size());
}

}  // namespace zelvat
