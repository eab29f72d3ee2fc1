// Byte layout of frames and values, and the reader's handling of bad input.
#include <gtest/gtest.h>

#include <cmath>

#include "test_util.h"
#include "zelvat_ce/adapters/builtin_types.h"
#include "zelvat_ce/binary/binary_reader.h"
#include "zelvat_ce/binary/binary_writer.h"
#include "zelvat_ce/registry/type_registry.h"
#include "zelvat_ce/util/crc32.h"
#include "zelvat_ce/util/zelvat_error.h"

using namespace zelvat;
using zelvat_test::hex;

namespace {

// Stands in for an application's own class: the library knows nothing of its fields, so it can be
// read or written just where a test has registered a PointAdapter. Tests compare decoded points by
// content through equals.
struct Point : CustomValue {
  Point(int64_t a, int64_t b) : x(a), y(b) {}
  int64_t x, y;
  std::string typeName() const override { return "Point"; }
  // The cast yields null for another kind of custom value, so a comparison across types answers
  // false instead of reading foreign fields.
  bool equals(const CustomValue& o) const override {
    auto* p = dynamic_cast<const Point*>(&o);
    return p && p->x == x && p->y == y;
  }
};

// The id is a constructor argument so that tests can register the same adapter in different id
// ranges: 1 and 5 give a type id of one byte, while 224, or 76 registered with the extra flag,
// need the longer form.
class PointAdapter : public TypedAdapter<Point> {
 public:
  explicit PointAdapter(int id) : TypedAdapter("Point"), id_(id) {}
  int typeId() const override { return id_; }
  std::string name() const override { return "PointAdapter"; }
  Value read(BinaryReader& r) const override {
    // x is read into a local first because C++ does not fix the order in which function arguments
    // are evaluated. With both reads inside the call below, x and y could change places.
    int64_t x = r.readInt();
    return Value::object<Point>(x, r.readInt());
  }
  // Has to mirror read(): x, then y, each as an 8-byte number, so a point's payload is 16 bytes.
  // Nothing in the payload marks the fields, so order alone tells them apart.
  void write(BinaryWriter& w, const Value& v) const override {
    w.writeInt(v.objectAs<Point>()->x);
    w.writeInt(v.objectAs<Point>()->y);
  }

 private:
  int id_;
};

// Encodes one frame on its own. The optional crc is the seed of the frame's checksum; without it
// the checksum is unseeded.
std::vector<uint8_t> frameBytes(const Frame& f, const TypeRegistry& reg, std::optional<uint32_t> crc = std::nullopt) {
  BinaryWriterImpl w(reg);
  w.writeFrame(f, crc);
  return w.toBytes();
}

// Encodes a bare value, with its type id but without frame length, key or checksum.
std::vector<uint8_t> valueBytes(const Value& v, const TypeRegistry& reg) {
  BinaryWriterImpl w(reg);
  w.write(v);
  return w.toBytes();
}

}  // namespace

// Pins the layout: a 4-byte length that counts the whole frame, the key with its type byte, the
// value with its type id, then the CRC, numbers low byte first. Key 1 with true takes 4 + 5 + 2 +
// 4 = 15 bytes, hence 0F. A deletion is a frame with no value: 4 + 3 + 4 = 11 for key "a".
TEST(FrameLayout, KnownFramesByteForByte) {
  TypeRegistryImpl reg;
  struct Case {
    Frame frame;
    const char* bytes;
  } cases[] = {
      {Frame(Key(1), Value(true)), "0F000000 0001000000 0301 DAF5096F"},
      {Frame::deletion(Key("a")), "0B000000 010161 3C8107BD"},
      {Frame(Key("abc"), Value("hi")), "14000000 0103616263 04020000006869 5DCFF3EE"},
  };
  for (const auto& c : cases) {
    auto bytes = frameBytes(c.frame, reg);
    EXPECT_EQ(bytes, hex(c.bytes)) << c.frame.toString();
    EXPECT_EQ(zelvat_test::verifyFrames(bytes), 1);
    // Reading the frame back checks the reader against the same fixed bytes, so writer and reader
    // cannot drift apart together.
    BinaryReaderImpl r(bytes, reg);
    auto back = r.readFrame(std::nullopt, false, 0);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->key, c.frame.key);
    EXPECT_EQ(back->deleted, c.frame.deleted);
    EXPECT_EQ(back->value(), c.frame.value());
    EXPECT_EQ(*back->length, bytes.size());
  }
}

TEST(FrameLayout, CrcAgreesWithReferenceForManyFrames) {
  TypeRegistryImpl reg;
  reg.registerDefaultAdapters();
  BinaryWriterImpl w(reg);
  for (int i = 0; i < 500; ++i) {
    // Every seventh frame is a deletion with a text key; the others carry strings of 0 to 49
    // characters, so the checksums cover many different lengths.
    if (i % 7 == 0) w.writeFrame(Frame::deletion(Key("k" + std::to_string(i))), std::nullopt);
    else w.writeFrame(Frame(Key(i), Value::list({Value(i), Value(std::string(i % 50, 'x')), Value(i * 0.5)})), std::nullopt);
  }
  EXPECT_EQ(zelvat_test::verifyFrames(w.toBytes()), 500);
  uint8_t data[] = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(Crc32::compute(data, 0, 7), zelvat_test::referenceCrc32(data, 7));
  // A seed continues the CRC: crc(a+b) == crc(b, seed crc(a)).
  EXPECT_EQ(Crc32::compute(data, 3, 4, Crc32::compute(data, 0, 3)), Crc32::compute(data, 0, 7));
}

TEST(FrameLayout, CrcAgreesWithReferenceAtEveryLengthAndAlignment) {
  // Both loops fold 16 bytes at a time, the carry-less one 64 at a time from
  // 64 bytes on: every length around those steps, at odd offsets, and
  // continued from a seed.
  std::vector<uint8_t> data(1400);
  // The i >> 7 term changes the pattern every 128 bytes. Without it the data would repeat every
  // 256 bytes, and a loop that folded the wrong block could still give the right sum.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7 + (i >> 7));
  // The furthest byte read is at 13 + 1099 = 1112, inside the 1400 bytes.
  for (size_t length = 0; length <= 1100; ++length) {
    for (size_t offset : {size_t{0}, size_t{1}, size_t{3}, size_t{13}}) {
      uint32_t expected = zelvat_test::referenceCrc32(data.data() + offset, length);
      ASSERT_EQ(Crc32::compute(data.data(), offset, length), expected) << length << " at " << offset;
      ASSERT_EQ(Crc32::computeWithTables(data.data(), offset, length), expected) << length << " at " << offset;
      // Lengths 0 and 1 give an empty first half, so this also checks that the CRC of no bytes
      // works as a seed that changes nothing.
      size_t half = length / 2;
      ASSERT_EQ(Crc32::compute(data.data(), offset + half, length - half, Crc32::compute(data.data(), offset, half)),
                Crc32::compute(data.data(), offset, length))
          << length << " at " << offset;
    }
  }
}

TEST(FrameLayout, ReadFrameReturnsNothingForBadBytes) {
  TypeRegistryImpl reg;
  auto good = frameBytes(Frame(Key(1), Value(true)), reg);
  auto badCrc = good;
  // Byte 10 is the value of the bool, after 4 length bytes, 5 key bytes and the type id. The flip
  // turns true into false, which still decodes, so the checksum alone can reveal it.
  badCrc[10] ^= 0x01;
  auto shortLength = good;
  // The length and CRC fields take 8 bytes by themselves, so 7 cannot be the length of a frame.
  shortLength[0] = 7;
  std::vector<std::vector<uint8_t>> cases = {
      {}, {0x0F}, {0x0F, 0, 0}, shortLength, std::vector<uint8_t>(good.begin(), good.end() - 1), badCrc};
  for (const auto& bytes : cases) {
    BinaryReaderImpl r(bytes, reg);
    // Bad framing is reported by an empty result, not an exception, also when fewer than the 4
    // length bytes are there.
    EXPECT_FALSE(r.readFrame(std::nullopt, false)) << bytes.size();
  }
}

TEST(FrameLayout, SpareBytesInValueRegionAreSkipped) {
  TypeRegistryImpl reg;
  // Key 1, value true followed by two spare bytes inside the frame.
  std::vector<uint8_t> f = hex("11000000 0001000000 0301 AAAA");
  // The CRC covers everything before it, the length field and the spare bytes included. The length
  // 0x11 is 17: 4 + 5 + 2 + 2 spare + 4.
  uint32_t crc = zelvat_test::referenceCrc32(f.data(), f.size());
  for (int i = 0; i < 4; ++i) f.push_back(uint8_t(crc >> (8 * i)));
  auto next = frameBytes(Frame(Key(2), Value("x")), reg);
  f.insert(f.end(), next.begin(), next.end());
  BinaryReaderImpl r(f, reg);
  auto a = r.readFrame(std::nullopt, false, 0);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a->value(), Value(true));
  // The 17 is recorded as the frame's offset and does not move the reader. Finding key 2 here
  // proves that the first read went on to the end of its frame, not just to the end of its value.
  auto b = r.readFrame(std::nullopt, false, 17);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->key, Key(2));
  EXPECT_EQ(*b->value(), Value("x"));
  EXPECT_EQ(b->offset, 17);
}

TEST(FrameLayout, KeyCrcAcceptsUnseededFramesWithOneWarning) {
  TypeRegistryImpl reg;
  zelvat_test::LogCapture log;
  BinaryWriterImpl w(reg);
  for (int i = 0; i < 3; ++i) w.writeFrame(Frame(Key(i), Value(i)), std::nullopt);
  w.writeFrame(Frame(Key(9), Value(9)), 1234u);
  auto bytes = w.toBytes();
  BinaryReaderImpl r(bytes, reg);
  // The first three frames fail with the seed and are accepted after a check without it; the
  // fourth matches at once. The warning must come once for the reader, not once for each such
  // frame.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(r.readFrame(1234u, false));
  EXPECT_EQ(log.count("CRC recompute needed"), 1u);
  // Without a seed a seeded frame is refused.
  BinaryReaderImpl plain(bytes, reg);
  // The three unseeded frames must pass first, so that the refusal below is that of the seeded
  // one.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(plain.readFrame(std::nullopt, false));
  EXPECT_FALSE(plain.readFrame(std::nullopt, false));
}

TEST(FrameLayout, LazyAndVerbatimFrames) {
  TypeRegistryImpl reg;
  auto bytes = frameBytes(Frame(Key("abc"), Value("hi")), reg);
  BinaryReaderImpl lazyReader(bytes, reg);
  // An offset of 40 lies beyond this 20-byte buffer: it is a label for where the frame sits in a
  // file. A lazy read keeps key, length and offset and leaves the value out.
  auto lazy = lazyReader.readFrame(std::nullopt, true, 40);
  ASSERT_TRUE(lazy);
  EXPECT_TRUE(lazy->lazy);
  EXPECT_FALSE(lazy->value());
  EXPECT_EQ(lazy->offset, 40);
  EXPECT_EQ(lazy->toString(), "Frame.lazy(key: abc, length: 20, offset: 40)");
  BinaryReaderImpl verbatimReader(bytes, reg);
  auto verbatim = verbatimReader.readFrame(std::nullopt, false, 0, true);
  ASSERT_TRUE(verbatim);
  // A verbatim read keeps the value's encoded bytes, type id 04 and text length included, instead
  // of decoding them to "hi".
  EXPECT_EQ(*verbatim->value(), Value::bytes(hex("04020000006869")));
  // Written back verbatim, the frame is identical.
  BinaryWriterImpl w(reg);
  // The last argument makes the writer copy those bytes as they are. Otherwise they would be
  // encoded again as a byte list, with an id and count of their own.
  w.writeFrame(*verbatim, std::nullopt, true);
  EXPECT_EQ(w.toBytes(), bytes);
}

TEST(FrameLayout, FrameTextForms) {
  EXPECT_EQ(Frame::deletion(Key(3), 11u).toString(), "Frame.deleted(key: 3, length: 11)");
  EXPECT_EQ(Frame(Key("k"), Value(1), 15u, 7).toString(), "Frame(key: k, value: 1, length: 15, offset: 7)");
  // Offset and laziness take no part in equality.
  EXPECT_EQ(Frame(Key(1), Value(2), 15u, 0), Frame(Key(1), Value(2), 15u, 99));
  EXPECT_NE(Frame(Key(1), Value(2), 15u), Frame(Key(1), Value(3), 15u));
}

struct ValueCase {
  const char* name;
  Value value;
  const char* bytes;  // expected encoding, or nullptr to check only the round trip
};

class ValueRoundTrip : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ValueRoundTrip, EncodesAndDecodes) {
  TypeRegistryImpl reg;
  reg.registerDefaultAdapters();
  // Ids registered by the application are shifted by 32 on the wire, past the built-in ones: 5
  // becomes 37, the 25 in the "custom" row.
  reg.registerAdapter(std::make_shared<PointAdapter>(5));
  const auto& c = GetParam();
  auto bytes = valueBytes(c.value, reg);
  if (c.bytes) {
    EXPECT_EQ(bytes, hex(c.bytes));
  }
  BinaryReaderImpl r(bytes, reg);
  Value back = r.read();
  EXPECT_EQ(back, c.value) << back.toString() << " vs " << c.value.toString();
  // The kind is compared separately, so the test does not rely on equality to tell, say, an int
  // list from a general list of ints.
  EXPECT_EQ(back.kind(), c.value.kind());
  // A byte left over would put the reader out of step for whatever value follows.
  EXPECT_EQ(r.availableBytes(), 0u);
}

// Integers are stored as 8-byte doubles, so -7 ends in 1CC0. Text lengths count bytes: "h" and a
// two-byte letter give 3. Typed lists and sets write their elements without type ids, general ones
// give each element its id. Sets drop duplicates and keep the order of first insertion: b, a, b is
// stored as b, a. Times and durations are stored divided by 1000, so 1000 becomes 1.0.
INSTANTIATE_TEST_SUITE_P(
    EveryTypeId, ValueRoundTrip,
    ::testing::Values(
        ValueCase{"null", Value(), "00"},
        ValueCase{"int", Value(int64_t{-7}), "01 0000000000001CC0"},
        ValueCase{"double", Value(1.5), "02 000000000000F83F"},
        ValueCase{"bool", Value(false), "03 00"},
        ValueCase{"text", Value("h\xC3\xA9"), "04 03000000 68C3A9"},
        ValueCase{"bytes", Value::bytes({1, 2, 255}), "05 03000000 0102FF"},
        ValueCase{"intListEmpty", Value::intList({}), "06 00000000"},
        ValueCase{"intList", Value::intList({1, -2}), "06 02000000 000000000000F03F 00000000000000C0"},
        ValueCase{"doubleList", Value::doubleList({0.5}), "07 01000000 000000000000E03F"},
        ValueCase{"boolList", Value::boolList({true, false}), "08 02000000 0100"},
        ValueCase{"stringList", Value::stringList({"a", ""}), "09 02000000 0100000061 00000000"},
        ValueCase{"listOfInts", Value::list({Value(1)}), "0A 01000000 01000000000000F03F"},
        ValueCase{"map", Value::map({{Value("k"), Value(true)}, {Value(2), Value()}}),
                  "0B 02000000 04010000006B 0301 010000000000000040 00"},
        ValueCase{"objectList", Value::objectList({"box", {Key(1), Key("x")}}),
                  "0C 02000000 03 626F78 0001000000 010178"},
        ValueCase{"intSet", Value::intSet({3, 3, 4}), "0D 02000000 0000000000000840 0000000000001040"},
        ValueCase{"doubleSet", Value::doubleSet({2.5}), "0E 01000000 0000000000000440"},
        ValueCase{"stringSet", Value::stringSet({"b", "a", "b"}), "0F 02000000 0100000062 0100000061"},
        ValueCase{"dateTimeWithoutTz", Value::object<DateTimeWithoutTZ>(1000, false), "10 000000000000F03F"},
        ValueCase{"bigInt", Value::object<BigInt>("-12345"), "11 06 2D3132333435"},
        ValueCase{"dateTime", Value::object<DateTime>(1000, true), "12 000000000000F03F 01"},
        ValueCase{"set", Value::set({Value("a"), Value(1), Value("a")}), "13 02000000 040100000061 01000000000000F03F"},
        ValueCase{"duration", Value::object<Duration>(-1000), "14 000000000000F0BF"},
        ValueCase{"custom", Value::object<Point>(1, 2), "25 000000000000F03F 0000000000000040"},
        ValueCase{"nested", Value::map({{Value("l"), Value::list({Value::object<Point>(3, 4), Value::intSet({1})})}}),
                  nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ValueEncoding, ExtendedTypeIds) {
  TypeRegistryImpl reg;
  reg.registerAdapter(std::make_shared<PointAdapter>(76), true);  // resolves to 300
  auto bytes = valueBytes(Value::object<Point>(0, 0), reg);
  // 0x15 marks a type id of two bytes, low byte first: 300 is 0x012C, hence 2C 01. The payload
  // after it is checked by the read below.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 3), hex("152C01"));
  BinaryReaderImpl r(bytes, reg);
  EXPECT_EQ(r.read(), Value::object<Point>(0, 0));
  // A built-in id behind the marker decodes as that built-in kind.
  auto marked = hex("150500 02000000 0A0B");
  BinaryReaderImpl m(marked, reg);
  EXPECT_EQ(m.read(), Value::bytes({0x0A, 0x0B}));
  // An external id above 223 also takes the marker.
  TypeRegistryImpl ext;
  // 223 is the last id whose shift by 32 still fits one byte, 255. For 224 the marker is followed
  // by 40 01, which is 320, so the wide form uses a different shift of 96.
  ext.registerAdapter(std::make_shared<PointAdapter>(224));
  auto extBytes = valueBytes(Value::object<Point>(1, 1), ext);
  EXPECT_EQ(std::vector<uint8_t>(extBytes.begin(), extBytes.begin() + 3), hex("154001"));
}

TEST(ValueEncoding, LargeIntegerWarning) {
  TypeRegistryImpl reg;
  zelvat_test::LogCapture log;
  // The quiet cases come first: 2^53 - 1, a negative number beyond -2^53, and 2^53 inside an int
  // list. Only then does 2^53 as a single value bring the one warning.
  valueBytes(Value(int64_t{9007199254740991}), reg);
  valueBytes(Value(int64_t{-9007199254740993}), reg);
  valueBytes(Value::intList({9007199254740992}), reg);
  EXPECT_TRUE(log.lines.empty());
  valueBytes(Value(int64_t{9007199254740992}), reg);
  EXPECT_EQ(log.count("WARNING: Writing integer values greater than 2^53"), 1u);
}

TEST(ValueEncoding, ErrorsOnBadInput) {
  TypeRegistryImpl reg;
  struct Case {
    const char* bytes;
    const char* errorStart;  // prefix of what() or nullptr for a range error
  } cases[] = {
      {"04 05000000 6869", nullptr},                        // text runs past the end
      {"04 02000000 C328", "FormatException"},              // malformed UTF-8
      {"04 03000000 EDA080", "FormatException"},            // encoded surrogate
      {"20", "ZelvatError: Cannot read, unknown typeId: 32."},  // no adapter
      {"15 0002", "ZelvatError: Cannot read, unknown typeId: 512."},
      {"0A FFFFFFFF 00", nullptr},                          // huge count, few bytes
      {"0C 01000000 00 0200", "ZelvatError: Unsupported key type."},
  };
  for (const auto& c : cases) {
    auto bytes = hex(c.bytes);
    BinaryReaderImpl r(bytes, reg);
    try {
      r.read();
      ADD_FAILURE() << "no error for " << c.bytes;
    } catch (const RangeError& e) {
      EXPECT_EQ(c.errorStart, nullptr) << c.bytes << ": " << e.what();
      EXPECT_STREQ(e.what(), "Not enough bytes available.");
    } catch (const std::exception& e) {
      // Fatal on purpose: the next line hands errorStart to rfind, which must not get a null
      // pointer.
      ASSERT_NE(c.errorStart, nullptr) << c.bytes << ": " << e.what();
      EXPECT_EQ(std::string(e.what()).rfind(c.errorStart, 0), 0u) << e.what();
    }
  }
  // Non-finite numbers cannot become integers.
  auto inf = hex("01 000000000000F07F");
  BinaryReaderImpl r(inf, reg);
  EXPECT_THROW(r.read(), UnsupportedError);
}

TEST(ValueEncoding, DeepNestingIsRefusedNotCrashing) {
  TypeRegistryImpl reg;
  std::vector<uint8_t> bytes;
  // Each round opens a list of one element, and the null after the loop closes the innermost. The
  // input is well formed, so it is the depth that must be refused, before recursion uses up the
  // stack.
  for (int i = 0; i < 100000; ++i) {
    bytes.push_back(0x0A);
    for (uint8_t b : {1, 0, 0, 0}) bytes.push_back(b);
  }
  bytes.push_back(0);
  BinaryReaderImpl r(bytes, reg);
  EXPECT_THROW(r.read(), ZelvatError);
}

TEST(ValueEncoding, WriterErrorsAndBufferGrowth) {
  TypeRegistryImpl reg;
  try {
    valueBytes(Value::object<Point>(1, 2), reg);
    ADD_FAILURE();
  } catch (const ZelvatError& e) {
    EXPECT_STREQ(e.what(), "ZelvatError: Cannot write, unknown type: Point. Did you forget to register an adapter?");
  }
  EXPECT_THROW(valueBytes(Value(std::string("\xFF")), reg), FormatError);
  BinaryWriterImpl w(reg);
  EXPECT_EQ(w.capacity(), 4096u);
  // Fills the first buffer exactly; it may not grow until the 4097th byte, which takes it to
  // 16384. toBytes returns the bytes written, not the capacity.
  for (int i = 0; i < 4096; ++i) w.writeByte(1);
  EXPECT_EQ(w.capacity(), 4096u);
  w.writeByte(2);
  EXPECT_EQ(w.capacity(), 16384u);
  EXPECT_EQ(w.toBytes().size(), 4097u);
  EXPECT_EQ(w.toBytes().back(), 2);
}

TEST(ValueEncoding, PrimitiveReads) {
  TypeRegistryImpl reg;
  // Fields without type ids, read in turn: 3 bytes of text, a 2-byte word, a signed 4-byte integer
  // and an 8-byte double. They use up the input, so the last readByte has nothing left.
  auto bytes = hex("616263 3412 FEFFFFFF 0000000000000CC0");
  BinaryReaderImpl r(bytes, reg);
  EXPECT_EQ(r.readString(3), "abc");
  EXPECT_EQ(r.readWord(), 0x1234);
  EXPECT_EQ(r.readInt32(), -2);
  EXPECT_EQ(r.readInt(), -3);  // -3.5 truncates toward zero
  EXPECT_THROW(r.readByte(), RangeError);
}

TEST(RawObjectWriter, PrefixesApplicationPayloads) {
  TypeRegistryImpl reg;
  reg.registerDefaultAdapters();
  reg.registerAdapter(std::make_shared<PointAdapter>(1));
  RawObjectWriter w(reg);
  w.write(Value::list({Value::object<Point>(1, 2), Value::object<Duration>(2000)}));
  // After the point's id 0x21 (1 + 32) come a zero byte and the payload length 16, ahead of the
  // two 8-byte numbers. The built-in duration, id 14, gets no such prefix, nor does the list
  // around them.
  EXPECT_EQ(w.toBytes(), hex("0A 02000000 21 00 10000000 000000000000F03F 0000000000000040 14 0000000000000040"));
}
