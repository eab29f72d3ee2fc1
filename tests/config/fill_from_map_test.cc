// The generic section machinery: readers, filling, plain maps, comparison.
#include <gtest/gtest.h>

#include "config/config_error.h"
#include "config/contacts_account.h"
#include "config/field_readers.h"
#include "config/identity.h"
#include "config/local_contact.h"
#include "config/pui_settings.h"
#include "log_capture.h"

namespace {

// Checks how configuration sections are filled from loosely typed maps, written back and compared.
// Tables of cases drive the cfgread readers, which turn a single JSON value into a bool, number,
// text or list. The Filling tests go through fillFromMap(), where an unreadable scalar falls back
// to the field's default but a wrong shape throws ConfigFormatError. The remaining tests look at
// the field accessors, the plain map from toMap() and equality.
struct BoolCase {
  Json value;
  // Handed to readBool(), which returns it whenever the value cannot be read as a bool; without a
  // default the result is empty.
  std::optional<bool> dflt;
  std::optional<bool> expected;
};

TEST(Readers, BoolAcceptsOnlyExactTexts) {
  // The text 1 appears with both defaults and gives false and true in turn, which shows that the
  // default comes back and the text is not interpreted.
  const BoolCase cases[] = {
      {"true", false, true},    {"false", true, false}, {true, false, true},   {"True", false, false},
      {"1", false, false},      {"1", true, true},      {" true", false, false}, {nullptr, true, true},
      {nullptr, std::nullopt, std::nullopt},            {1, false, false},     {Json::object(), true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cfgread::readBool(c.value, c.dflt), c.expected) << c.value.dump();
  }
}

struct IntCase {
  Json value;
  std::optional<std::int64_t> expected;
};

TEST(Readers, IntParsesDecimalWithSign) {
  // 7 is the default handed to readInt(), so an expected 7 marks an unreadable value. One sign is
  // accepted, +12 gives 12, but a double sign, a leading blank, hex, the float 5070.0 and a number
  // too large for 64 bits all fall back.
  const IntCase cases[] = {
      {"5070", 5070}, {5070, 5070},   {"-12", -12},        {"+12", 12},           {"50x0", 7},
      {"", 7},        {"+-1", 7},     {"0x10", 7},         {" 5", 7},             {5070.0, 7},
      {nullptr, 7},   {true, 7},      {"99999999999999999999", 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cfgread::readInt(c.value, 7), c.expected) << c.value.dump();
  }
}

struct TextCase {
  Json value;
  std::string expected;
};

TEST(Readers, TextUnwrapsCdataAndEmptyMaps) {
  // A map with #cdata as its only key gives that text with its blanks kept. With a second key
  // beside it the map is not unwrapped and comes out as its JSON dump.
  const TextCase cases[] = {
      {"abc", "abc"},
      {Json{{"#cdata", " x "}}, " x "},
      {Json::object(), ""},
      {nullptr, "null"},
      {5, "5"},
      {false, "false"},
      {Json{{"#cdata", "a"}, {"#text", "b"}}, R"({"#cdata":"a","#text":"b"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cfgread::readText(c.value), c.expected) << c.value.dump();
  }
}

TEST(Readers, ListItemsFromXmlShapes) {
  // A list passes as it is. A map with one key gives the items under that key, where a lone text
  // counts as a list of one; a map with several keys gives their values in order.
  EXPECT_EQ(cfgread::fixListsFromXml(Json::array({"a", "b"})).size(), 2u);
  EXPECT_EQ(cfgread::fixListsFromXml(Json{{"item", {"a", "b", "c"}}}).size(), 3u);
  EXPECT_EQ(cfgread::fixListsFromXml(Json{{"item", "a"}}), std::vector<Json>{"a"});
  EXPECT_EQ(cfgread::fixListsFromXml(Json{{"x", "a"}, {"y", "b"}}), (std::vector<Json>{"a", "b"}));
  EXPECT_THROW(cfgread::fixListsFromXml("a"), ConfigFormatError);
}

TEST(Filling, WrappedAndUnwrappedMapsFillAlike) {
  Identity wrapped;
  // The inner map under the section's own name is the one that counts; the port 1 next to it is
  // ignored.
  wrapped.fillFromMap(Json{{"identity", {{"port", "5070"}}}, {"port", "1"}});
  EXPECT_EQ(wrapped.port, 5070);
  Identity plain;
  plain.fillFromMap(Json{{"port", "5070"}});
  EXPECT_TRUE(wrapped.equals(plain));

  Identity bad;
  bad.fillFromMap(Json{{"port", "50x0"}});
  EXPECT_EQ(bad.port, 5060);
}

TEST(Filling, NullForTextFields) {
  Identity identity;
  identity.fillFromMap(Json{{"username", nullptr}, {"vmb", nullptr}, {"stunServer", 5}});
  EXPECT_EQ(identity.username, "null");  // a text that cannot be null
  EXPECT_FALSE(identity.vmb);           // one that can keeps the null
  EXPECT_EQ(identity.stunServer, "5");
}

TEST(Filling, AttributeKeysOnlyForAttributeFields) {
  ContactsAccount account;
  // XML attributes arrive under keys with a leading @, and uuid is a field that is read from such
  // a key.
  account.fillFromMap(Json{{"@uuid", "acc-1"}, {"name", "Mine"}});
  EXPECT_EQ(account.uuid, "acc-1");

  Identity identity;
  // port is no attribute field, so @port does not set it. The unknown key and the bare @ are
  // skipped without an error, and the identity stays at its defaults.
  identity.fillFromMap(Json{{"@port", "5070"}, {"noSuchField", "x"}, {"@", "y"}});
  EXPECT_TRUE(identity.equals(Identity()));
}

TEST(Filling, ListOfMapsMergesLaterWins) {
  LogCapture log;
  Identity identity;
  // The maps are merged key by key: username comes from the first, while d2 of the second replaces
  // d1.
  identity.fillFromMap(Json::array({Json{{"username", "a"}, {"domain", "d1"}}, Json{{"domain", "d2"}}}));
  EXPECT_EQ(identity.username, "a");
  EXPECT_EQ(identity.domain, "d2");
  EXPECT_TRUE(log.has(logging::Level::INFO, "Duplicate 'identity' entries merged"));
}

TEST(Filling, FixedListKeepsDefaultsAfterItemsAndWarnsOnOverflow) {
  {
    LogCapture log;
    PuiSettings ui;
    Json twelve = Json::array();
    // Two more than the field has places. The first ten are taken, and the surplus gives a warning
    // rather than an exception.
    for (int i = 0; i < 12; ++i) twelve.push_back("true");
    ui.fillFromMap(Json{{"showQuickAccessFwdExtList", twelve}});
    for (bool flag : ui.showQuickAccessFwdExtList) EXPECT_TRUE(flag);
    EXPECT_TRUE(log.has(logging::Level::WARNING,
                        "ignoring all further items in showQuickAccessFwdExtList, already found the maximum of 10 items"));
  }
  {
    // A LogCapture sets an empty sink when it ends, so each block has its own and two must not
    // overlap.
    LogCapture log;
    PuiSettings ui;
    ui.showQuickAccessFwdExtList.fill(true);  // what the field held before does not count
    // The unreadable item at index 1 takes the default false without a warning. Indexes 3 to 9
    // return to their defaults too and do not keep the true set above.
    ui.fillFromMap(Json{{"showQuickAccessFwdExtList", {{"item", {"true", "bogus", "true"}}}}});
    const std::array<bool, 10> expected{true, false, true, false, false, false, false, false, false, false};
    EXPECT_EQ(ui.showQuickAccessFwdExtList, expected);
    EXPECT_TRUE(log.records.empty());
  }
  {
    PuiSettings ui;
    Json items = Json::array();
    // Twelve items for twenty places: indexes 0 to 11 become false, 12 to 19 show the default
    // true.
    for (int i = 0; i < 12; ++i) items.push_back("false");
    ui.fillFromMap(Json{{"showQuickAccessGroupList", items}});
    for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(ui.showQuickAccessGroupList[i], i >= 12) << i;
  }
}

TEST(Filling, BoolMapKeepsOnlyReadableEntries) {
  PuiSettings ui;
  // This entry has to vanish, since filling replaces the whole map. Of the new ones b is dropped,
  // as yes is not readable as a bool.
  ui.collapsedContactSections = OrderedMap<bool>{{"old", true}};
  ui.fillFromMap(Json{{"collapsedContactSections", {{"a", "true"}, {"b", "yes"}, {"c", false}}}});
  ASSERT_TRUE(ui.collapsedContactSections);
  EXPECT_EQ(*ui.collapsedContactSections, (OrderedMap<bool>{{"a", true}, {"c", false}}));
}

TEST(Filling, NestedSectionIsReplacedNotMerged) {
  Identity identity;
  // This value must not survive: the nested section is built anew from its defaults and the given
  // interval, so the type is static_ again.
  identity.registrationHandling->type = RetryType::quadratic;
  identity.fillFromMap(Json{{"registrationHandling", {{"interval", "60"}}}});
  ASSERT_TRUE(identity.registrationHandling);
  EXPECT_EQ(identity.registrationHandling->type, RetryType::static_);
  EXPECT_EQ(identity.registrationHandling->interval, 60);
  EXPECT_EQ(identity.subscriptionHandling->interval, 180);
}

TEST(Filling, WrongShapesRaiseAndKeepEarlierFields) {
  Identity identity;
  EXPECT_THROW(identity.fillFromMap(Json("text")), ConfigFormatError);
  // username is filled before registrationHandling throws, and nothing is rolled back. A caller
  // that catches the error is left with a partly filled section.
  EXPECT_THROW(identity.fillFromMap(Json{{"username", "kept"}, {"registrationHandling", "x"}}), ConfigFormatError);
  EXPECT_EQ(identity.username, "kept");

  ContactsAccount account;
  // properties has to be a map of texts, so both the list here and the number 389 below are
  // refused.
  EXPECT_THROW(account.fillFromMap(Json{{"properties", Json::array({"a"})}}), ConfigFormatError);
  EXPECT_THROW(account.fillFromMap(Json{{"properties", {{"port", 389}}}}), ConfigFormatError);
  PuiSettings ui;
  // A list field throws on a plain text, where a scalar field would quietly take its default.
  EXPECT_THROW(ui.fillFromMap(Json{{"showQuickAccessGroupList", "true"}}), ConfigFormatError);
  LocalContact contact;
  EXPECT_THROW(contact.fillFromMap(Json{{"additionalNumbers", "5"}}), ConfigFormatError);
}

TEST(Accessors, OrderDefaultsAndConsume) {
  Identity identity;
  // Unlike the default 5060, so that get() and getDefault() can be told apart below.
  identity.port = 7000;
  FieldAccessors accessors = identity.getFieldAccessors();
  // Adding or removing a field of Identity means changing this count.
  ASSERT_EQ(accessors.size(), 22u);
  EXPECT_EQ(accessors.begin()->name(), "displayName");
  const FieldAccessor* port = accessors.find("port");
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->kind(), FieldKind::integer);
  EXPECT_FALSE(port->nullable());
  EXPECT_EQ(port->get(), 7000);
  EXPECT_EQ(port->getDefault(), 5060);
  // The accessor works on the identity it came from, and reads the text 5080 as an integer on the
  // way.
  port->consume("port", "5080");
  EXPECT_EQ(identity.port, 5080);
  EXPECT_EQ(accessors.find("useIp6")->kind(), FieldKind::enumeration);
  EXPECT_TRUE(accessors.find("useIp6")->nullable());
  EXPECT_EQ(accessors.find("useIp6")->storedNumber(), 14);  // its number in the stored encoding

  ContactsAccount account;
  EXPECT_TRUE(account.getFieldAccessors().find("uuid")->isAttribute());
  EXPECT_NE(account.getFieldAccessors().find("uuid")->getDefault(), account.uuid);  // a new default account
}

TEST(PlainMap, NullFieldsGiveDefaults) {
  Identity identity;
  // Absent fields do not appear as null in the plain map when their default is a value, as for
  // these three.
  identity.useIp6.reset();
  identity.registrationHandling.reset();
  identity.vmb.reset();
  const Json map = identity.toMap();
  EXPECT_EQ(map["useIp6"], "noPreference");
  EXPECT_EQ(map["registrationHandling"], (Json{{"type", "static"}, {"interval", 180}}));
  EXPECT_EQ(map["vmb"], "");
  std::vector<std::string> keys;
  // The keys have to follow the order of the fields and are not sorted by name.
  for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.front(), "displayName");
  EXPECT_EQ(keys[14], "subscriptionHandling");
  EXPECT_EQ(keys.back(), "useTurn");
}

TEST(Comparison, DeepByValue) {
  Identity a;
  Identity b;
  a.fillFromMap(Json{{"username", "u"}, {"registrationHandling", {{"interval", 60}}}});
  // The same settings with the keys swapped and the interval as text; only the values read from
  // them count.
  b.fillFromMap(Json{{"registrationHandling", {{"interval", "60"}}}, {"username", "u"}});
  EXPECT_TRUE(a.equals(b));
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(a.equals(a));
  b.registrationHandling->interval = 61;
  EXPECT_FALSE(a.equals(b));

  PuiSettings ui1;
  PuiSettings ui2;
  EXPECT_TRUE(ui1 == ui2);
  ui2.visibleMenus->help = false;
  EXPECT_FALSE(ui1 == ui2);
  ui2.visibleMenus->help = true;
  ui1.collapsedContactSections = OrderedMap<bool>{{"a", true}, {"b", false}};
  // The entries of a bool map may come in another order without making the sections unequal.
  ui2.collapsedContactSections = OrderedMap<bool>{{"b", false}, {"a", true}};
  EXPECT_TRUE(ui1 == ui2);

  // Both get the same uuid, as new contacts otherwise differ by it and the numbers alone could not
  // be compared.
  LocalContact c1("id");
  LocalContact c2("id");
  LabeledPhoneNumber n;
  n.number = "5";
  c1.additionalNumbers->push_back(n);
  EXPECT_FALSE(c1 == c2);
  c2.additionalNumbers->push_back(n);
  EXPECT_TRUE(c1 == c2);

  // Sections of different types are unequal; comparing them is no error.
  EXPECT_FALSE(Identity().equals(ui1));
}

TEST(Comparison, AbsentRetryPoliciesReadAsDefault) {
  Identity stored;
  stored.subscriptionHandling.reset();
  stored.registrationHandling.reset();
  // registrationPolicy() supplies the default for the empty field. Only completeAbsentFields()
  // puts the policies back into the section itself.
  EXPECT_EQ(stored.registrationPolicy().interval, 180);
  stored.completeAbsentFields();
  ASSERT_TRUE(stored.subscriptionHandling);
  ASSERT_TRUE(stored.registrationHandling);
  EXPECT_EQ(stored.registrationHandling->type, RetryType::static_);
  EXPECT_TRUE(stored.equals(Identity()));
  // Other optional fields stay as the record holds them.
  stored.useIp6.reset();
  stored.completeAbsentFields();
  EXPECT_FALSE(stored.useIp6);
}

}  // namespace
