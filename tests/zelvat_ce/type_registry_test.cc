// Type id arithmetic, registration rules and the built-in adapters' payloads.
#include <gtest/gtest.h>

#include "test_util.h"
#include "zelvat_ce/adapters/builtin_adapters.h"
#include "zelvat_ce/binary/binary_reader.h"
#include "zelvat_ce/binary/binary_writer.h"
#include "zelvat_ce/registry/type_registry.h"
#include "zelvat_ce/util/zelvat_error.h"

using namespace zelvat;
using zelvat_test::hex;

namespace {

// Equality looks only at the dynamic type, so two Dogs are equal while a Dog and a plain Animal
// are not. Dog and Puppy inherit this and override just the name.
struct Animal : CustomValue {
  std::string typeName() const override { return "Animal"; }
  bool equals(const CustomValue& o) const override { return typeid(o) == typeid(*this); }
};
struct Dog : Animal {
  std::string typeName() const override { return "Dog"; }
};
struct Puppy : Dog {
  std::string typeName() const override { return "Puppy"; }
};

// Stub adapter for lookup tests: it carries an id and a name but no payload. The name gets a
// suffix, so "Dog" reports itself as "DogAdapter", the form the expected messages use.
template <class T>
class TagAdapter : public TypedAdapter<T> {
 public:
  TagAdapter(int id, std::string n) : TypedAdapter<T>(n), id_(id), name_(n + "Adapter") {}
  int typeId() const override { return id_; }
  std::string name() const override { return name_; }
  Value read(BinaryReader&) const override {
    // Value::object<T>() has to construct a T, so for an abstract T that branch must be discarded
    // at compile time or the template would not build.
    if constexpr (std::is_abstract_v<T>) {
      return Value();
    } else {
      return Value::object<T>();
    }
  }
  void write(BinaryWriter&, const Value&) const override {}

 private:
  int id_;
  std::string name_;
};

// Uses a fresh writer for each call, so the result holds just this value: its type id first, then
// the adapter's payload.
std::vector<uint8_t> encode(const TypeRegistry& reg, const Value& v) {
  BinaryWriterImpl w(reg);
  w.write(v);
  return w.toBytes();
}

}  // namespace

// External ids shift by 32 up to 223 (resolved 255), then by 96 from 224 (resolved 320). The gap,
// 256 to 319, belongs to internal ids from 32 up, which shift by 224; low internal ids stay as
// they are.
TEST(TypeRegistry, CalculateTypeId) {
  struct Case {
    int own;
    bool internal;
    int resolved;
  } cases[] = {{0, false, 32},   {1, false, 33},   {36, false, 68},    {223, false, 255}, {224, false, 320},
               {65439, false, 65535}, {16, true, 16}, {17, true, 17}, {18, true, 18}, {20, true, 20}, {32, true, 256},
               {95, true, 319}};
  for (const auto& c : cases) EXPECT_EQ(TypeRegistryImpl::calculateTypeId(c.own, c.internal), c.resolved) << c.own;
  // The nearest values outside the range on both sides; 65440 + 96 would be 65536, one more than
  // 16 bits hold.
  for (int bad : {-1, 65440}) {
    try {
      TypeRegistryImpl::calculateTypeId(bad, false);
      ADD_FAILURE();
    } catch (const ZelvatError& e) {
      EXPECT_EQ(e.message(), "TypeId " + std::to_string(bad) +
                                 " not allowed. Type ids must be in the range 0 <= typeId <= 65439.");
    }
  }
}

TEST(TypeRegistry, InternalIds) {
  // Probes the edges of both internal blocks, 0 to 31 and 256 to 319; the next line takes their
  // outer neighbours.
  for (int id : {0, 20, 31, 256, 319}) EXPECT_TRUE(TypeRegistryImpl::isInternalTypeId(id)) << id;
  for (int id : {32, 33, 255, 320, -1}) EXPECT_FALSE(TypeRegistryImpl::isInternalTypeId(id)) << id;
}

TEST(TypeRegistry, DuplicateExternalIdsAreRefused) {
  // One id on each side of the switch at 224: 4 resolves to 36 and 300 to 396. The error must
  // still quote the id as registered.
  for (int own : {4, 300}) {
    TypeRegistryImpl reg;
    reg.registerAdapter(std::make_shared<TagAdapter<Dog>>(own, "Dog"));
    try {
      reg.registerAdapter(std::make_shared<TagAdapter<Animal>>(own, "Animal"));
      ADD_FAILURE();
    } catch (const ZelvatError& e) {
      EXPECT_EQ(e.message(), "There is already a TypeAdapter for typeId " + std::to_string(own) + ".");
    }
    // The first registration stays.
    EXPECT_EQ(reg.findAdapterForTypeId(TypeRegistryImpl::calculateTypeId(own, false))->adapter->name(), "DogAdapter");
  }
  // Internal registrations replace silently, in their old place.
  TypeRegistryImpl reg;
  reg.registerAdapter(std::make_shared<TagAdapter<Dog>>(5, "Dog"), true);
  reg.registerAdapter(std::make_shared<TagAdapter<Animal>>(5, "Animal"), true);
  EXPECT_EQ(reg.findAdapterForTypeId(5)->adapter->name(), "AnimalAdapter");
}

TEST(TypeRegistry, WarningsForSameTypeAndUniversalType) {
  // Must exist before the registrations, since it collects only lines logged while it is alive.
  zelvat_test::LogCapture log;
  TypeRegistryImpl reg;
  reg.registerAdapter(std::make_shared<TagAdapter<Dog>>(1, "Dog"));
  // A second adapter for the same type under another id only warns, and the message shows the
  // unshifted ids 1 and 2.
  reg.registerAdapter(std::make_shared<TagAdapter<Dog>>(2, "Dog"));
  EXPECT_TRUE(log.contains("WARNING: You are trying to register DogAdapter (typeId 2) for type Dog but there is already "
                           "a TypeAdapter for this type: DogAdapter (typeId 1)."));
  reg.registerAdapter(std::make_shared<TagAdapter<CustomValue>>(3, "dynamic"));
  EXPECT_TRUE(log.contains("Registering type adapters for dynamic type must be avoided"));
}

TEST(TypeRegistry, ExactTypeWinsThenFirstBaseType) {
  TypeRegistryImpl reg;
  // The order matters: Animal comes first, yet Dog still gets its exact adapter, 34. Puppy has no
  // exact one and matches both, so it takes Animal's 33; swapping the two registrations would
  // change that result.
  reg.registerAdapter(std::make_shared<TagAdapter<Animal>>(1, "Animal"));
  reg.registerAdapter(std::make_shared<TagAdapter<Dog>>(2, "Dog"));
  EXPECT_EQ(reg.findAdapterForValue(Value::object<Dog>())->typeId, 34);
  EXPECT_EQ(reg.findAdapterForValue(Value::object<Animal>())->typeId, 33);
  EXPECT_EQ(reg.findAdapterForValue(Value::object<Puppy>())->typeId, 33);  // first base in order
  EXPECT_EQ(reg.findAdapterForValue(Value(1)), nullptr);
}

TEST(BuiltinAdapters, DateTimeKindsChooseTheirIds) {
  TypeRegistryImpl reg;
  reg.registerDefaultAdapters();
  EXPECT_EQ(reg.findAdapterForValue(Value::object<DateTimeWithoutTZ>(0, false))->typeId, 16);
  EXPECT_EQ(reg.findAdapterForValue(Value::object<DateTime>(0, false))->typeId, 18);
  // 0x12 is id 18, then 1000 microseconds as the little-endian double 1.0 in milliseconds, then
  // the UTC flag.
  EXPECT_EQ(encode(reg, Value::object<DateTime>(1000, true)), hex("12 000000000000F03F 01"));
  // Before 1970 the sub-millisecond part moves to the earlier millisecond.
  EXPECT_EQ(encode(reg, Value::object<DateTime>(-1500, false)), hex("12 00000000000000C0 00"));
  // Unlike the date-time above, which goes from -1500 to -2.0, a duration truncates toward zero
  // and gives -1.0.
  EXPECT_EQ(encode(reg, Value::object<Duration>(-1500)), hex("14 000000000000F0BF"));
  // Id 17, a length byte of 6, then the decimal text in ASCII with its minus sign.
  EXPECT_EQ(encode(reg, Value::object<BigInt>("-12345")), hex("11 06 2D3132333435"));
  // Date-times read as local time from id 16, always.
  auto bytes = encode(reg, Value::object<DateTimeWithoutTZ>(5000, true));
  BinaryReaderImpl r(bytes, reg);
  Value back = r.read();
  ASSERT_TRUE(back.objectAs<DateTimeWithoutTZ>());
  EXPECT_FALSE(back.objectAs<DateTimeWithoutTZ>()->utc);
  // 5000 microseconds are exactly 5 ms, so the value survives the millisecond encoding.
  EXPECT_EQ(back.objectAs<DateTimeWithoutTZ>()->micros, 5000);
}

TEST(BuiltinAdapters, RangeAndFormatChecks) {
  TypeRegistryImpl reg;
  reg.registerDefaultAdapters();
  auto outOfRange = hex("12 00000000B0E33F43 01");  // 8.64e15 + a bit
  {
    std::vector<uint8_t> b = hex("12");
    BinaryWriterImpl w(reg);
    // One millisecond past 8.64e15, still below 2^53 and therefore exact as a double.
    w.writeDouble(8640000000000001.0);
    auto d = w.toBytes();
    b.insert(b.end(), d.begin(), d.end());
    b.push_back(1);
    BinaryReaderImpl r(b, reg);
    EXPECT_THROW(r.read(), RangeError);
  }
  // Id 17, length 2, then the text "-A", whose second character is no digit.
  auto badBigInt = hex("11 02 2D41");
  BinaryReaderImpl r(badBigInt, reg);
  EXPECT_THROW(r.read(), FormatError);
  // 300 digits cannot be described by the single length byte, which ends at 255.
  EXPECT_THROW(encode(reg, Value::object<BigInt>(std::string(300, '9'))), ZelvatError);
  // Leading zeros go, and zero keeps no sign.
  EXPECT_EQ(BigInt("-000").decimal(), "0");
  EXPECT_THROW(BigInt("12a"), FormatError);
}
