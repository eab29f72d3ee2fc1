// Lists of stored objects resolved against an open box.
#include <gtest/gtest.h>

#include "temp_home.h"
#include "zelvat_ce/binary/binary_reader.h"
#include "zelvat_ce/binary/binary_writer.h"
#include "zelvat_ce/object/zelvat_list.h"
#include "zelvat_ce/util/zelvat_error.h"

using namespace zelvat;

namespace {

// Equality compares only the name, so a freshly made Item matches a stored one; the contains()
// check below relies on this.
struct Item : CustomValue, ZelvatObjectMixin {
  explicit Item(std::string n) : name(std::move(n)) {}
  std::string name;
  std::string typeName() const override { return "Item"; }
  bool equals(const CustomValue& o) const override {
    auto* i = dynamic_cast<const Item*>(&o);
    return i && i->name == name;
  }
};

class ItemAdapter : public TypedAdapter<Item> {
 public:
  ItemAdapter() : TypedAdapter<Item>("Item") {}
  int typeId() const override { return 7; }
  std::string name() const override { return "ItemAdapter"; }
  // Reads back the single string that write() puts down; the two must stay in step.
  Value read(BinaryReader& r) const override { return Value::object<Item>(r.readString()); }
  void write(BinaryWriter& w, const Value& v) const override { w.writeString(v.objectAs<Item>()->name); }
};

// Turns the outcome of a call into text to compare. ZelvatError is caught first so that its
// message() is used rather than what(), and a call that throws nothing yields "no failure", which
// matches none of the expected messages.
std::string failure(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const ZelvatError& e) {
    return e.message();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no failure";
}

class ObjectListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store.init(dir.path().string(), "test_suite");
    store.registerAdapter(std::make_shared<ItemAdapter>());
  }
  // Declared before the store, so the store is destroyed first, while its directory still exists.
  TempDir dir;
  ZelvatImpl store;
};

}  // namespace

TEST_F(ObjectListTest, ResolvesStoredObjectsInStoredOrderSkippingMissingKeys) {
  auto box = store.openBox("Items");
  box->put(Key("a"), Value::object<Item>("first"));
  box->put(Key(2), Value::object<Item>("second"));
  // The list as it comes out of a box file (type id 12).
  Value read;
  {
    BinaryWriterImpl w(store);
    // The list says "items" while the box was opened as "Items": the lookup must ignore case. Of
    // the keys 2, "missing" and "a", the middle one is dropped, leaving "second", "first".
    w.write(Value::objectList({"items", {Key(2), Key("missing"), Key("a")}}));
    const auto bytes = w.toBytes();
    BinaryReaderImpl r(bytes, store);
    read = r.read();
  }
  ZelvatListImpl list(read, store);
  ASSERT_EQ(list.length(), 2u);
  EXPECT_EQ(list[0].objectAs<Item>()->name, "second");
  EXPECT_EQ(list.last().objectAs<Item>()->name, "first");
  EXPECT_TRUE(list.contains(Value::object<Item>("first")));
  EXPECT_EQ(list.where([](const Value& v) { return v.objectAs<Item>()->name == "first"; }).size(), 1u);
  EXPECT_EQ((list + std::vector<Value>{Value::object<Item>("x")}).size(), 3u);
  EXPECT_EQ(failure([&] { (void)list.single(); }), "Too many elements");
  // Kept once resolved: later changes of the box do not show.
  box->deleteKey(Key("a"));
  EXPECT_EQ(list.length(), 2u);
}

TEST_F(ObjectListTest, AllKeysMissingGivesAnEmptyList) {
  store.openBox("items");
  // The box is open but holds neither key, so resolving succeeds with zero elements and only
  // first() fails.
  ZelvatListImpl list(ObjectList{"items", {Key(1), Key("x")}}, store);
  EXPECT_TRUE(list.isEmpty());
  EXPECT_EQ(failure([&] { (void)list.first(); }), "No element");
}

TEST_F(ObjectListTest, BoxMustBeOpenEagerAndHoldStoredObjects) {
  // Building the list before its box is open does not throw; the box is looked up on first use,
  // here by length().
  ZelvatListImpl list(ObjectList{"Items", {Key("a")}}, store);
  EXPECT_EQ(failure([&] { (void)list.length(); }), "To use this list, you have to open the box \"Items\" first.");
  auto box = store.openBox("items");
  box->put(Key("a"), Value::object<Item>("one"));
  EXPECT_EQ(list.length(), 1u);  // the failed attempt kept nothing

  store.openLazyBox("lazy");
  // Even with no keys to look up, the kind of box is checked.
  EXPECT_EQ(failure([&] { (void)ZelvatListImpl(ObjectList{"lazy", {}}, store).length(); }),
            "The box \"lazy\" is a lazy box. You can only use ZelvatLists with normal boxes.");

  box->put(Key("plain"), Value("not an object"));
  // A key that is present but holds a plain string is an error, not skipped as a missing key is. A
  // new list is needed because the earlier one has already resolved.
  EXPECT_THROW((void)ZelvatListImpl(ObjectList{"items", {Key("plain")}}, store).length(), TypeError);
}
