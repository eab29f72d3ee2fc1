// The configuration's values in the store's encoding and back: every kind
// the "config" box keeps, through the real type registry and the bytes of a
// box file, and the values it refuses or hands on unread.
#include <gtest/gtest.h>

#include "config/call_data.h"
#include "config/cfg_tools.h"
#include "config/config_box_value.h"
#include "config/config_error.h"
#include "config/config_object_types.h"
#include "config/stored_adapters.h"
#include "config/zelvat_registrar.h"
#include "config_samples.h"
#include "zelvat_ce/binary/binary_reader.h"
#include "zelvat_ce/binary/binary_writer.h"
#include "zelvat_ce/registry/type_adapter.h"
#include "zelvat_ce/registry/type_registry.h"

namespace {

// As a box file keeps it: encoded with every adapter registered, decoded again.
zelvat::Value throughBytes(const zelvat::Value& value) {
  static const auto registry = [] {
    auto r = std::make_shared<zelvat::TypeRegistryImpl>();
    IsolatedZelvatRegistrar::registerAdapters(*r);
    return r;
  }();
  zelvat::BinaryWriter writer(*registry);
  writer.write(value);
  auto bytes = writer.toBytes();
  zelvat::BinaryReader reader(bytes, *registry);
  return reader.read();
}

ConfigValue roundTrip(const ConfigValue& value) { return fromBoxValue(throughBytes(toBoxValue(value))); }

TEST(ConfigBoxValue, EveryStorableObjectComesBackEqual) {
  const Config sample = sampleConfig();
  int kinds = 0;
  StorableConfigObjects::forEach([&]<class T>() {
    T object{};
    if constexpr (std::is_same_v<T, Identity>) object = sample.identity;
    if constexpr (std::is_same_v<T, PuiSettings>) object = sample.userInterface;
    if constexpr (std::is_same_v<T, ContactsAccount>) object = sample.contactsAccounts.begin()->second;
    if constexpr (std::is_same_v<T, LocalContact>) object = sample.contacts.begin()->second;
    SCOPED_TRACE(StoredType<T>::name);
    ConfigValue back = roundTrip(object);
    const T* typed = std::any_cast<T>(&back);
    ASSERT_NE(typed, nullptr) << storedTypeName(back);
    EXPECT_TRUE(StoredValue<T>(object).equals(StoredValue<T>(*typed)));
    // The key it is written under is that of the object read back.
    EXPECT_EQ(CfgTools::storeKeyOf(back), CfgTools::storeKeyOf(ConfigValue(object)));
    ++kinds;
  });
  EXPECT_EQ(kinds, 13);
}

TEST(ConfigBoxValue, MapSectionsAndTextsComeBackAsTheReadersExpect) {
  const Config sample = sampleConfig();
  ConfigValue accounts = roundTrip(toStoredMap(sample.contactsAccounts));
  auto typed = CfgTools::castMap<std::string, ContactsAccount>(accounts);
  ASSERT_EQ(typed.size(), sample.contactsAccounts.size());
  EXPECT_EQ(typed.begin()->first, sample.contactsAccounts.begin()->first);  // order kept
  EXPECT_EQ(*typed.begin()->second.properties.find("bindPassword"), "s3cret&");

  SyncContactsMap sync{{"acc", {"c1", "c2"}}, {"empty", {}}};
  auto syncBack = CfgTools::castMap<std::string, std::vector<std::string>>(roundTrip(toStoredMap(sync)));
  EXPECT_EQ(syncBack.size(), 2u);
  EXPECT_EQ(*syncBack.find("acc"), (std::vector<std::string>{"c1", "c2"}));

  // A general list of texts, as older writers kept it, reads as a list of texts.
  zelvat::Value old = zelvat::Value::map({{zelvat::Value("acc"), zelvat::Value::list({zelvat::Value("c1")})}});
  auto oldBack = CfgTools::castMap<std::string, std::vector<std::string>>(fromBoxValue(throughBytes(old)));
  ASSERT_TRUE(oldBack.contains("acc"));
  EXPECT_EQ(*oldBack.find("acc"), std::vector<std::string>({"c1"}));

  EXPECT_EQ(std::any_cast<std::string>(roundTrip(std::string("1.2.3"))), "1.2.3");
  EXPECT_FALSE(fromBoxValue(zelvat::Value()).has_value());
}

TEST(ConfigBoxValue, UnknownKindsAreRefusedOrHandedOnForTheReadersToDrop) {
  EXPECT_THROW(toBoxValue(ConfigValue(OrderedMap<int>())), ConfigFormatError);
  EXPECT_THROW(toBoxValue(ConfigValue(CallData("sip:1@pbx", Direction::incoming))), ConfigFormatError);

  // A record the configuration does not keep, inside a map section.
  zelvat::Value odd = zelvat::Value::map({
      {zelvat::Value("call"), toStoredValue(CallData("sip:1@pbx", Direction::incoming))},
      {zelvat::Value(7), toStoredValue(LocalContact(std::string("c")))},
      {zelvat::Value("c"), toStoredValue(LocalContact(std::string("c")))},
  });
  ConfigValue read = fromBoxValue(throughBytes(odd));
  auto contacts = CfgTools::castMap<std::string, LocalContact>(read);
  ASSERT_EQ(contacts.size(), 1u);
  EXPECT_TRUE(contacts.contains("c"));
  // What was handed on unread goes back into the store unchanged.
  EXPECT_EQ(throughBytes(toBoxValue(read)), throughBytes(odd));
}

}  // namespace
