// Settings XML, JSON and YAML of the whole configuration, and the merge of
// received settings XML.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <utility>
#include <vector>

#include "config/xml_document.h"
#include "config/yaml_map.h"
#include "config_samples.h"
#include "log_capture.h"
#include "logging/secret_mask.h"
#include "morvane/xml2map.h"
#include "provisioning/settings_merge.h"
#include "temp_home.h"

namespace {

// Fills a default-constructed Config from the text, so an element the text lacks leaves its field
// at the default. A text that can't be transformed is recorded as a failure together with the
// text, and the defaults are returned; the test goes on, because ASSERT macros can't be used in a
// function that returns a value.
Config readXml(const std::string& xml) {
  std::optional<Json> map = morvane::Xml2Map(xml).transform();
  EXPECT_TRUE(map.has_value()) << xml;
  Config c;
  if (map) c.fillFromMap(*map);
  return c;
}

// Gives a second opinion on well-formedness from an external parser, independent of the reader
// under test. A non-zero exit status counts as refusal, so the result is also false when xmllint
// can't be run.
bool xmllintAccepts(const std::string& xml) {
  TempDir dir;
  const auto path = dir.path() / "settings.xml";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before xmllint opens it.
  std::ofstream(path) << xml;
  const std::string command = "xmllint --noout '" + path.string() + "' 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

// The plain form with accounts and contacts in uuid order: a merge moves
// the entries it touched behind the others.
Json normalized(const Config& c) {
  Json map = c.toMap();
  for (const char* key : {"contactsAccounts", "contacts"}) {
    std::sort(map[key].begin(), map[key].end(),
              [](const Json& a, const Json& b) { return a["uuid"].get<std::string>() < b["uuid"].get<std::string>(); });
  }
  return map;
}

// The two checks complement each other: equals gives only yes or no, while comparing the plain
// forms lets a failure print both values. The order of accounts and contacts does not count in the
// second one.
void expectSame(const Config& a, const Config& b) {
  EXPECT_TRUE(a.equals(b));
  EXPECT_EQ(normalized(a), normalized(b));
}

TEST(SettingsXml, WholeConfigurationRoundTripsThroughEveryFormat) {
  const Config original = sampleConfig();
  // Both layouts must read back alike, so the line breaks and indentation of the pretty form must
  // not end up in any value.
  for (bool pretty : {true, false}) {
    const std::string xml = original.getXmlText(pretty);
    EXPECT_TRUE(xmllintAccepts(xml)) << xml;
    expectSame(readXml(xml), original);
  }
  // Each format is read into its own fresh Config. Since fillFromMap leaves fields it finds no
  // value for as they are, reusing an object would hide a field that a format loses.
  Config fromJson;
  fromJson.fillFromMap(Json::parse(original.toJsonText()));
  expectSame(fromJson, original);
  Config fromYaml;
  std::optional<Json> yaml = yamlToMap(original.toYamlText());
  // Stops the test here if the YAML can't be read, because the optional is dereferenced on the
  // next line.
  ASSERT_TRUE(yaml.has_value()) << original.toYamlText();
  fromYaml.fillFromMap(*yaml);
  expectSame(fromYaml, original);
  // The password with markup characters and the long texts come back as they were.
  const Config back = readXml(original.getXmlText());
  // These values are checked by hand as well, so that the test does not rest on the comparison
  // alone. The lengths 242 and 243 lie on either side of the limit for CDATA, and the account's
  // filter begins with the marker that would end a CDATA section.
  EXPECT_EQ(back.identity.password, "a&b<c");
  EXPECT_EQ(back.identity.displayName.size(), 242u);
  EXPECT_EQ(back.identity.apiPassword.size(), 243u);
  EXPECT_EQ(back.contactsAccounts.find("11111111-1111-1111-1111-111111111111")->properties.find("filter")->substr(0, 3),
            "]]>");
}

// With nothing set, the two maps are still written, as empty elements, and must read back as empty
// maps.
TEST(SettingsXml, DefaultConfigurationRoundTripsAndIsWellFormed) {
  const Config empty;
  const std::string xml = empty.getXmlText();
  EXPECT_TRUE(xmllintAccepts(xml));
  expectSame(readXml(xml), empty);
  EXPECT_NE(xml.find("<contactsAccounts/>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<contacts/>"), std::string::npos);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test: the
  // declaration has to be the very first thing in the text.
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>", 0), 0u);
}

TEST(SettingsXml, TextsFrom243CharactersAreCdataAndSplitAroundTheEndMarker) {
  Config c;
  c.identity.displayName = repeatedText(242);
  c.identity.apiPassword = repeatedText(243);
  // A CDATA section can't contain its own end marker. The writer therefore closes the section
  // after the two brackets and opens a new one before the angle bracket, which gives the sequence
  // searched for below; a reader joins the two sections into the original text.
  c.provisioning.password = repeatedText(250) + "]]>" + repeatedText(3);
  const std::string xml = c.getXmlText(false);
  EXPECT_NE(xml.find("<displayName>" + repeatedText(242) + "</displayName>"), std::string::npos);
  EXPECT_NE(xml.find("<apiPassword><![CDATA[" + repeatedText(243) + "]]></apiPassword>"), std::string::npos);
  EXPECT_NE(xml.find("]]]]><![CDATA[>"), std::string::npos);
  EXPECT_TRUE(xmllintAccepts(xml));
  EXPECT_EQ(readXml(xml).provisioning.password, c.provisioning.password);
}

// The bound on stored directory ids counts what the writer adds to a text:
// the markers of each CDATA split, the references of a text node.
TEST(SettingsXml, TheGrowthOfAWrittenTextIsWhatTheWriterAdds) {
  // The marker repeated 400 times is 1200 characters, long enough for CDATA, and every one of them
  // needs a split.
  std::string splits;
  for (int i = 0; i < 400; ++i) splits += "]]>";
  // In a text node an ampersand grows by 4 characters and an angle bracket by 3, so the second
  // case adds 10. A split inserts 12: 3 to close the section and 9 to open the next. A literal
  // carriage return would be read back as a line feed and CDATA has no references, so the last
  // case is written as a text node, where the carriage return becomes a five-character reference
  // and adds 4.
  const struct {
    const char* name;
    std::string text;
    std::size_t growth;
  } cases[] = {{"short, plain", "Ann", 0},
               {"short, references", "a&b<c>d", 4 + 3 + 3},
               {"long, plain", repeatedText(300), 0},
               {"long, one split", repeatedText(300) + "]]>", 12},
               {"long, overlapping splits", repeatedText(300) + "]]>]]>]]]>>", 3 * 12},
               {"long, splits only", splits, 400 * 12},
               {"long with a CR: a text node", repeatedText(300) + "\r&<>]]>", 4 + 4 + 3 + 3 + 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XmlDoc doc = buildXmlDocument(XmlElement::withText("v", c.text));
    const std::string written = xmlNodeText(xmlDocGetRootElement(doc.get()), false);
    // The outer pair of CDATA markers, 9 characters plus 3, is not part of what xmlTextGrowth
    // counts, so it is added separately.
    const std::size_t cdataMarkers = written.starts_with("<v><![CDATA[") ? 12 : 0;
    EXPECT_EQ(xmlTextGrowth(c.text), c.growth);
    // The expected size is the tags, the outer markers, the text and its growth. For the short
    // text with references that is 7 + 0 + 7 + 10 = 24 characters.
    EXPECT_EQ(written.size(), std::string("<v></v>").size() + cdataMarkers + c.text.size() + xmlTextGrowth(c.text))
        << written;
  }
}

// A list that holds only defaults is not written at all. Once the third item differs, the two
// defaults before it must be written too, because an item's position is its only identity; what
// follows it is still dropped and has to be restored by the reader.
TEST(SettingsXml, ListsDropTrailingDefaultItems) {
  Config c;
  std::string xml = c.getXmlText(false);
  EXPECT_EQ(xml.find("showQuickAccessFwdExtList"), std::string::npos);
  EXPECT_EQ(xml.find("showQuickAccessGroupList"), std::string::npos);
  c.userInterface.showQuickAccessFwdExtList[2] = true;
  xml = c.getXmlText(false);
  EXPECT_NE(xml.find("<showQuickAccessFwdExtList><item>false</item><item>false</item><item>true</item>"
                     "</showQuickAccessFwdExtList>"),
            std::string::npos)
      << xml;
  EXPECT_TRUE(readXml(xml).userInterface.showQuickAccessFwdExtList == c.userInterface.showQuickAccessFwdExtList);
}

// An unset optional text and an unset enumeration are written differently: the first has no
// element, the second an empty one or the name of its default. Both come back as the default, so
// the unset state itself does not survive a round trip.
TEST(SettingsXml, NullFieldsAreAbsentAndReadBackAsDefaults) {
  Config c;
  c.identity.vmb.reset();
  c.identity.dtmfMethod.reset();
  LocalContact contact(std::string("44444444-4444-4444-4444-444444444444"));
  contact.extensionOf.reset();
  contact.phoneNumberType.reset();
  c.contacts.set(contact.uuid, contact);
  const std::string xml = c.getXmlText(false);
  // The tag is searched for without its closing bracket, so that an empty or self-closed element
  // would be found as well.
  EXPECT_EQ(xml.find("<vmb"), std::string::npos);
  EXPECT_NE(xml.find("<dtmfMethod></dtmfMethod>"), std::string::npos) << xml;  // enumerations always write
  EXPECT_NE(xml.find("<phoneNumberType>other</phoneNumberType>"), std::string::npos);  // the default's name
  const Config back = readXml(xml);
  EXPECT_EQ(back.identity.vmb, Identity().vmb);
  EXPECT_EQ(back.identity.dtmfMethod, Identity().dtmfMethod);
  EXPECT_EQ(back.contacts.find(contact.uuid)->phoneNumberType, PhoneNumberType::other);
}

TEST(SettingsXml, MapKeysThatAreNoElementNamesAreLeftOutSoTheDocumentStaysWellFormed) {
  Config c;
  // A space is not allowed in an element name, so the first key can't be written. It must cost
  // only its own entry and one log record, while the valid key beside it is still written.
  c.userInterface.collapsedContactSections = OrderedMap<bool>{{"my group", true}, {"ok", true}};
  LogCapture log;
  const std::string xml = c.getXmlText();
  EXPECT_TRUE(xmllintAccepts(xml));
  EXPECT_NE(xml.find("<ok>true</ok>"), std::string::npos);
  EXPECT_EQ(log.records.size(), 1u);
}

TEST(SettingsDocuments, IdentitiesUseTheFirstEntryFromDefaultsAndVersionIsIgnored) {
  Config c;
  c.identity.port = 5999;
  // An entry of the identities list starts from defaults instead of being laid over the current
  // identity, which is why the port set above falls back to 5060. The second entry has no effect
  // on the identity.
  c.fillFromMap(Json::parse(R"({"version": "9", "identities": [{"username": "first"}, {"username": "second"}]})"));
  EXPECT_EQ(c.identity.username, "first");
  EXPECT_EQ(c.identity.port, 5060);
  // A single identity object, here inside a config wrapper, is laid over the current one instead:
  // the domain changes and the username from the step before stays.
  c.fillFromMap(Json::parse(R"({"config": {"@version": "1", "identity": {"domain": "d"}}})"));
  EXPECT_EQ(c.identity.username, "first");
  EXPECT_EQ(c.identity.domain, "d");
}

// In JSON, a list entry with a known uuid replaces the whole account, unlike the XML merge further
// down, which by default changes only the named fields. The sample has two accounts: one is
// replaced, one is untouched and one is added, which makes three.
TEST(SettingsDocuments, AccountListsReplaceByUuidAndAddWithoutOne) {
  Config c = sampleConfig();
  c.fillFromMap(Json::parse(R"({"contactsAccounts": [
      {"uuid": "11111111-1111-1111-1111-111111111111", "name": "replaced"},
      {"name": "new one", "type": "ews"}]})"));
  ASSERT_EQ(c.contactsAccounts.size(), 3u);
  const ContactsAccount& replaced = *c.contactsAccounts.find("11111111-1111-1111-1111-111111111111");
  EXPECT_EQ(replaced.name, "replaced");
  EXPECT_EQ(replaced.type, ContactsAccountType::unknown);  // whole, from defaults
  EXPECT_TRUE(replaced.properties.empty());
  EXPECT_TRUE(c.contactsAccounts.contains("22222222-2222-2222-2222-222222222222"));
  // A map keyed by uuid with more than one entry adds nothing.
  c.fillFromMap(Json::parse(R"({"contacts": {"a": {"name": "x"}, "b": {"name": "y"}}})"));
  // The sample's single contact is still the only one, so neither of the two entries was taken
  // over.
  EXPECT_EQ(c.contacts.size(), 1u);
}

// ---- merge of received settings XML

Config applied(const Config& base, const std::string& received) { return applyXml(base, received); }

TEST(SettingsMerge, APartialDocumentChangesOnlyTheFieldsItNames) {
  const Config base = sampleConfig();
  Config merged = applied(base, "<config><identity><password>new</password></identity></config>");
  Config expected = base;
  expected.identity.password = "new";
  expectSame(merged, expected);

  // An empty element is a value, not an omission: it sets the text to empty, whereas an element
  // that is left out keeps the stored text. The same document also changes a second section, and
  // the two must not disturb each other.
  merged = applied(base, "<config><identity><vmb/></identity><telephony><ringThroughApp>false</ringThroughApp>"
                         "</telephony></config>");
  expected = base;
  expected.identity.vmb = "";
  expected.telephony.ringThroughApp = false;
  expectSame(merged, expected);
}

TEST(SettingsMerge, AccountsMergeReplaceRemoveAndAddByUuid) {
  const Config base = sampleConfig();
  const std::string ldap = "11111111-1111-1111-1111-111111111111";
  // Each case pairs a received document with the same change made directly on a Config, so the
  // expected result is built without the merge code.
  struct Case {
    const char* what;
    std::string received;
    std::function<void(Config&)> expect;
  };
  const Case cases[] = {
      {"merge", "<config><contactsAccounts><contactsAccount uuid=\"" + ldap +
                    "\"><name>Renamed</name></contactsAccount></contactsAccounts></config>",
       [&](Config& c) { c.contactsAccounts[ldap].name = "Renamed"; }},
      {"remove", "<config><contactsAccounts><contactsAccount uuid=\"" + ldap +
                     "\" op=\"remove\"/></contactsAccounts></config>",
       [&](Config& c) { c.contactsAccounts.erase(ldap); }},
      {"replace", "<config><contactsAccounts><contactsAccount uuid=\"" + ldap +
                      "\" op=\"replace\"><name>Only</name></contactsAccount></contactsAccounts></config>",
       [&](Config& c) {
         // A replacement keeps nothing of the old account, so the expected one is built from
         // defaults with only its uuid and name. Erasing it first puts it behind the others,
         // though the comparison ignores that order.
         ContactsAccount only(ldap);
         only.name = "Only";
         c.contactsAccounts.erase(ldap);
         c.contactsAccounts.set(ldap, only);
       }},
      {"add", "<config><contactsAccounts><contactsAccount uuid=\"55555555-5555-5555-5555-555555555555\">"
              "<type>ews</type></contactsAccount></contactsAccounts></config>",
       [&](Config& c) {
         ContactsAccount added(std::string("55555555-5555-5555-5555-555555555555"));
         added.type = ContactsAccountType::ews;
         c.contactsAccounts.set(added.uuid, added);
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Config expected = base;
    // Starts from a fresh copy of the sample in every round, so no case sees the changes of an
    // earlier one.
    k.expect(expected);
    Config merged = applied(base, k.received);
    expectSame(merged, expected);
  }
  // Without a uuid an account matches none and is added under a new key.
  Config merged = applied(base, "<config><contactsAccounts><contactsAccount><name>n</name></contactsAccount>"
                                "</contactsAccounts></config>");
  // Two accounts from the sample plus the new one. The received document gives no key to look the
  // new account up by, so only the count is checked.
  EXPECT_EQ(merged.contactsAccounts.size(), 3u);
}

// An empty vector gives a list element without children, which the table below uses for an empty
// received or internal list.
std::string listXml(const std::vector<std::string>& items) {
  std::string xml = "<list>";
  for (const auto& item : items) xml += item;
  return xml + "</list>";
}

TEST(SettingsMerge, PositionalListsFollowTheTable) {
  const std::vector<std::string> five = {"<item>a</item>", "<item>b</item>", "<item>c</item>", "<item>d</item>",
                                         "<item>e</item>"};
  struct Case {
    const char* what;
    std::vector<std::string> internal, received;
    std::string result;
  };
  // Items have no key here, so the received item at a position meets the internal item at the same
  // position. With five items and a received pair of A and a removal, A takes the first place, b
  // goes, and c, d and e move up. Items beyond the internal length are appended, except those
  // marked for removal. The op attribute steers the merge and does not appear in a result, while
  // other attributes such as x are kept.
  const Case cases[] = {
      {"two over five", five, {"<item>A</item>", "<item>B</item>"},
       "<list><item>A</item><item>B</item><item>c</item><item>d</item><item>e</item></list>"},
      {"remove at position", five, {"<item>A</item>", "<item op=\"remove\"/>"},
       "<list><item>A</item><item>c</item><item>d</item><item>e</item></list>"},
      {"replace at position", five, {"<item op=\"replace\" x=\"1\">R</item>", "<item>B</item>"},
       "<list><item x=\"1\">R</item><item>B</item><item>c</item><item>d</item><item>e</item></list>"},
      {"longer received", {"<item>a</item>", "<item>b</item>"},
       {"<item>A</item>", "<item>B</item>", "<item op=\"x\">C</item>"},
       "<list><item>A</item><item>B</item><item>C</item></list>"},
      {"empty received list keeps ours", five, {}, listXml(five)},
      {"received under an empty internal", {}, {"<item>A</item>", "<item op=\"remove\">B</item>"},
       "<list><item>A</item></list>"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    XmlDoc internal = parseXmlDocument(listXml(k.internal));
    XmlDoc received = parseXmlDocument(listXml(k.received));
    // Both documents must have been parsed before their root elements are asked for.
    ASSERT_TRUE(internal && received);
    // The merge changes the internal tree in place and returns its result there, so that document
    // is the one examined afterwards.
    mergeXml(xmlDocGetRootElement(internal.get()), xmlDocGetRootElement(received.get()));
    EXPECT_EQ(xmlNodeText(xmlDocGetRootElement(internal.get()), false), k.result);
  }
}

// Entries matched by uuid are found through an index: 20,000 received
// entries over 20,000 stored ones (in the opposite order, every other one
// removed, one new) merge in well under a second's work, with the same
// result as the entry-by-entry rule: unmatched stay first, then the merged
// and added ones in received order.
TEST(SettingsMerge, ManyEntriesMatchByUuidInLinearTime) {
  const int count = 20000;
  std::string ours = "<accounts>", theirs = "<accounts>";
  for (int i = 0; i < count; ++i) ours += "<account uuid=\"u" + std::to_string(i) + "\"><n>old</n></account>";
  // The opposite order is the worst case for a search from the front: each entry's partner is the
  // last one still unmatched, so 20,000 searches would take about 200 million comparisons.
  for (int i = count - 1; i >= 0; --i) {
    if (i % 2) {
      theirs += "<account uuid=\"u" + std::to_string(i) + "\" op=\"remove\"/>";
    } else {
      theirs += "<account uuid=\"u" + std::to_string(i) + "\"><n>new</n></account>";
    }
  }
  theirs += "<account uuid=\"added\"><n>added</n></account><account><n>no uuid</n></account></accounts>";
  ours += "</accounts>";
  XmlDoc internal = parseXmlDocument(ours);
  XmlDoc received = parseXmlDocument(theirs);
  ASSERT_TRUE(internal && received);
  // The clock starts only after both documents are parsed, so the limit applies to the merge
  // alone. It is generous enough for a slow machine.
  const auto started = std::chrono::steady_clock::now();
  mergeXml(xmlDocGetRootElement(internal.get()), xmlDocGetRootElement(received.get()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  std::vector<std::pair<std::string, std::string>> result;
  for (xmlNode* c = xmlDocGetRootElement(internal.get())->children; c; c = c->next) {
    // Text nodes may stand between the entries; only elements count as entries.
    if (c->type != XML_ELEMENT_NODE) continue;
    // Both libxml2 calls return strings that the caller must free. The attribute is null for the
    // entry without a uuid, which is recorded as an empty string; the pair holds copies, so
    // freeing right afterwards is fine.
    xmlChar* uuid = xmlGetProp(c, reinterpret_cast<const xmlChar*>("uuid"));
    xmlChar* text = xmlNodeGetContent(c);
    result.emplace_back(uuid ? reinterpret_cast<const char*>(uuid) : "", reinterpret_cast<const char*>(text));
    xmlFree(uuid);
    xmlFree(text);
  }
  // Of the 20,000 stored entries the 10,000 odd ones are removed. The even ones remain, and the
  // two entries without a stored partner join them: 10,002.
  ASSERT_EQ(result.size(), static_cast<std::size_t>(count / 2 + 2));
  // Every stored entry has a partner, so no unmatched ones stand in front and the received order
  // shows directly: u19998 first, u0 at index 9999, then the two additions. The content is exactly
  // the new text, so the old child was merged and not left beside the received one.
  EXPECT_EQ(result.front(), (std::pair<std::string, std::string>{"u" + std::to_string(count - 2), "new"}));
  EXPECT_EQ(result[count / 2 - 1], (std::pair<std::string, std::string>{"u0", "new"}));
  EXPECT_EQ(result[count / 2], (std::pair<std::string, std::string>{"added", "added"}));
  EXPECT_EQ(result.back(), (std::pair<std::string, std::string>{"", "no uuid"}));
}

TEST(SettingsMerge, ElementsUnderALeafAreAppendedAndUnmatchedOnesStayFirst) {
  XmlDoc internal = parseXmlDocument("<r><a>1</a><b>2</b><leaf>t</leaf></r>");
  XmlDoc received = parseXmlDocument("<r><a>9</a><leaf><x op=\"remove\"/><y>1</y></leaf></r>");
  mergeXml(xmlDocGetRootElement(internal.get()), xmlDocGetRootElement(received.get()));
  // The element b has no partner and keeps its place at the front, while a and leaf are moved
  // behind it in received order. The leaf keeps its text and gains y; x is marked for removal and
  // has nothing to remove, so it leaves no trace.
  EXPECT_EQ(xmlNodeText(xmlDocGetRootElement(internal.get()), false), "<r><b>2</b><a>9</a><leaf>t<y>1</y></leaf></r>");
}

TEST(SettingsMerge, IdentitiesAreAddedAndTheFirstReplacesTheIdentity) {
  Config merged = applied(sampleConfig(), "<config><identities><identity><username>bob</username></identity>"
                                          "<identity><username>eve</username></identity></identities></config>");
  EXPECT_EQ(merged.identity.username, "bob");
  // The password of the sample is gone, because the identity is built from the received entry and
  // defaults, not merged with the stored one.
  EXPECT_EQ(merged.identity.password, "");
}

TEST(SettingsMerge, TextThatIsNoXmlKeepsTheConfigurationAndWarns) {
  LogCapture log;
  const Config base = sampleConfig();
  // The text breaks off with two elements still open, so no part of it may be applied.
  expectSame(applied(base, "<config><identity>"), base);
  // Must stop the test when nothing was logged, since taking the last record of an empty list is
  // undefined.
  ASSERT_FALSE(log.records.empty());
  EXPECT_EQ(log.records.back().level, logging::Level::WARNING);
  // Only the start of the message is compared, as the parser's own error text follows it.
  EXPECT_EQ(log.records.back().message.rfind("Is provisioned XML valid? Parsing it caused an exception: ", 0), 0u);
}

// Documents beyond the bounds of a settings document (size, element count)
// are refused before they are parsed: the configuration stays, one WARNING
// says why, and it takes no time.
TEST(SettingsMerge, DocumentsBeyondTheBoundsKeepTheConfigurationAndWarnOnce) {
  const Config base = sampleConfig();
  // Each text exceeds a different bound: this one has 60,003 elements in about 240 KB, the other
  // has three elements around a 3 MiB password. Both carry an otherwise valid password change, so
  // an unchanged configuration shows that the whole document was refused.
  std::string manyElements = "<config><identity><password>new</password></identity>";
  for (int i = 0; i < 60000; ++i) manyElements += "<e/>";
  manyElements += "</config>";
  const std::string largeText = "<config><identity><password>" + std::string(3 << 20, 'x') +
                                "</password></identity></config>";
  for (const std::string* text : std::initializer_list<const std::string*>{&manyElements, &largeText}) {
    // A new capture for each document, so that the count of one warning below applies to that
    // document alone.
    LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    expectSame(applied(base, *text), base);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    ASSERT_EQ(log.records.size(), 1u);
    EXPECT_EQ(log.records.back().level, logging::Level::WARNING);
    EXPECT_EQ(log.records.back().message.rfind("settings document refused: ", 0), 0u) << log.records.back().message;
  }
  // Within the bounds the same change applies.
  EXPECT_EQ(applied(base, "<config><identity><password>new</password></identity></config>").identity.password, "new");
}

TEST(SettingsMerge, LoggedDocumentsHideEverySecret) {
  LogCapture log;
  // At this level the documents themselves are logged during the merge; without them the count at
  // the end would not be reached.
  logging::setWorkerLevel(logging::Level::ALL);
  Config base = sampleConfig();
  // Gives the two identity secrets values that are easy to tell apart in a log line, so a leak can
  // be traced to its field.
  base.identity.password = "idpass";
  base.identity.apiPassword = "apipass";
  const Config merged =
      applied(base, "<config><identity><password>newpass</password></identity><extra><MyPwd>pw</MyPwd>"
                    "<clientSecret>cs</clientSecret></extra></config>");
  // Masking concerns the log only: the merged configuration must still hold the real new password
  // and the real token of the untouched account.
  EXPECT_EQ(merged.identity.password, "newpass");
  EXPECT_EQ(merged.contactsAccounts.find("22222222-2222-2222-2222-222222222222")->properties.find("refreshToken")
                ->c_str(),
            std::string("rt-secret"));
  int logged = 0;
  for (const auto& r : log.records) {
    // The masking is applied here to each captured message before the search. The short secrets
    // are looked for together with their surrounding brackets, since two letters alone could turn
    // up in ordinary text.
    const std::string line = logging::maskSecrets(r.message);
    for (const char* secret : {"newpass", "idpass", "apipass", ">pw<", ">cs<", "rt-secret", "at-secret", "cred-secret",
                               "s3cret", "pr]]"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
    }
    // A line counts only if it shows all three masked elements together, which takes a whole
    // configuration; the received document has none of them. This also proves that the documents
    // were logged, so the search above did not pass merely because there was nothing to find.
    if (line.find("<apiPassword>XXXXXX</apiPassword>") != std::string::npos &&
        line.find("<refreshToken>XXXXXX</refreshToken>") != std::string::npos &&
        line.find("<credentials>XXXXXX</credentials>") != std::string::npos) {
      ++logged;
    }
  }
  EXPECT_EQ(logged, 2);  // the internal and the merged document
}

}  // namespace
