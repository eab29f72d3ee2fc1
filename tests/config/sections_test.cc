// Every section read from the same settings as JSON, YAML and XML gives the
// same plain map; defaults and the rules of each section.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "config/cfg_cat.h"
#include "config/contacts_account.h"
#include "config/general_settings.h"
#include "config/identity.h"
#include "config/local_contact.h"
#include "config/messaging.h"
#include "config/provisioning_section.h"
#include "config/pui_settings.h"
#include "config/sound.h"
#include "config/sync_contacts.h"
#include "config/telephony.h"
#include "config/yaml_map.h"
#include "l10n/s.h"
#include "morvane/xml2map.h"

namespace {

// Reads each kind of section from JSON, YAML and XML and checks that all three give the same plain
// map, then pins the defaults and special rules of the sections. A DocCase holds the same settings
// in the three notations and the entries to expect. JSON goes straight to fillFromMap(), while
// YAML and XML first pass through fromYaml() and fromXml(), which turn the text into the same kind
// of map. The documents mix readable values with unreadable ones, so the fallbacks have to agree
// between the notations too.
struct DocCase {
  const char* name;
  // A factory and not a finished section, because the test needs four separate objects of the
  // type, each starting from its defaults.
  std::function<std::unique_ptr<FillFromMap>()> make;
  const char* json;
  const char* yaml;
  const char* xml;
  Json expected;  // entries the plain map must hold
};

// A text that cannot be transformed is reported here with its source. The null returned instead
// keeps the caller from reading an empty optional, though filling from it may then fail as well.
Json fromXml(const char* xml) {
  auto map = morvane::Xml2Map(xml).transform();
  EXPECT_TRUE(map) << xml;
  return map.value_or(Json());
}

// Handles a failed parse as fromXml() does: report it, then return null.
Json fromYaml(const char* yaml) {
  auto map = yamlToMap(yaml);
  EXPECT_TRUE(map) << yaml;
  return map.value_or(Json());
}

// Inside this template S is the section type and hides the class S from l10n/s.h, which a later
// test uses to load the texts.
template <class S>
std::function<std::unique_ptr<FillFromMap>()> maker() {
  // The pointer is to the common base, so one test body can serve all the section types.
  return [] { return std::unique_ptr<FillFromMap>(new S()); };
}

// Provisioning, telephony and syncContacts come without an outer section name in JSON and YAML,
// the others with it. Values that cannot be read show the fallbacks: secure is True and stays at
// its default true, callAnonymous is TRUE and stays false, IPv6 becomes noPreference, and the
// interval x becomes 180. The YAML words yes and no have to stay texts. Taken as bools they would
// turn exitToTray on and add local to collapsedContactSections, where only ldap is expected.
const DocCase kDocs[] = {
    {"identity", maker<Identity>(),
     R"({"identity": {"username": "100", "domain": "pbx.example", "port": "5070", "secure": "True",
        "dtmfMethod": "sipInfo", "useIp6": "IPv6", "useIce": true, "countryCode": "AT",
        "registrationHandling": {"type": "quadratic", "interval": 30},
        "subscriptionHandling": {"type": "Never", "interval": "x"}, "vmb": {}}})",
     "identity:\n  username: \"100\"\n  domain: pbx.example\n  port: 5070\n  secure: \"True\"\n"
     "  dtmfMethod: sipInfo\n  useIp6: IPv6\n  useIce: true\n  countryCode: AT\n"
     "  registrationHandling:\n    type: quadratic\n    interval: 30\n"
     "  subscriptionHandling: {type: Never, interval: x}\n  vmb: {}\n",
     "<identity><username>100</username><domain>pbx.example</domain><port>5070</port><secure>True</secure>"
     "<dtmfMethod>sipInfo</dtmfMethod><useIp6>IPv6</useIp6><useIce>true</useIce><countryCode>AT</countryCode>"
     "<registrationHandling><type>quadratic</type><interval>30</interval></registrationHandling>"
     "<subscriptionHandling><type>Never</type><interval>x</interval></subscriptionHandling><vmb/></identity>",
     Json{{"username", "100"},
          {"domain", "pbx.example"},
          {"port", 5070},
          {"secure", true},
          {"dtmfMethod", "sipInfo"},
          {"useIp6", "noPreference"},
          {"useIce", true},
          {"countryCode", "AT"},
          {"registrationHandling", {{"type", "quadratic"}, {"interval", 30}}},
          {"subscriptionHandling", {{"type", "static"}, {"interval", 180}}},
          {"vmb", ""}}},
    {"userInterface", maker<PuiSettings>(),
     R"({"userInterface": {"showQuickAccessBar": "false", "showQuickAccessDnd": "1",
        "showQuickAccessFwdExtList": ["true", "false", "true"], "clickToDialKey": "F4",
        "visibleMenus": {"callLog": "false", "help": false}, "lastDialscreenTab": "2",
        "collapsedContactSections": {"ldap": "true", "local": "no"}}})",
     "userInterface:\n  showQuickAccessBar: false\n  showQuickAccessDnd: \"1\"\n"
     "  showQuickAccessFwdExtList: [true, false, true]\n  clickToDialKey: F4\n"
     "  visibleMenus:\n    callLog: false\n    help: false\n  lastDialscreenTab: 2\n"
     "  collapsedContactSections:\n    ldap: true\n    local: no\n",
     "<userInterface><showQuickAccessBar>false</showQuickAccessBar><showQuickAccessDnd>1</showQuickAccessDnd>"
     "<showQuickAccessFwdExtList><item>true</item><item>false</item><item>true</item></showQuickAccessFwdExtList>"
     "<clickToDialKey>F4</clickToDialKey><visibleMenus><callLog>false</callLog><help>false</help></visibleMenus>"
     "<lastDialscreenTab>2</lastDialscreenTab>"
     "<collapsedContactSections><ldap>true</ldap><local>no</local></collapsedContactSections></userInterface>",
     Json{{"showQuickAccessBar", false},
          {"showQuickAccessDnd", true},
          {"showQuickAccessFwdExtList", {true, false, true, false, false, false, false, false, false, false}},
          {"clickToDialKey", "F4"},
          {"lastDialscreenTab", 2},
          {"collapsedContactSections", {{"ldap", true}}}}},
    {"provisioning", maker<Provisioning>(),
     R"({"username": "user", "password": "secret", "rememberMe": "true"})",
     "username: user\npassword: secret\nrememberMe: true\n",
     "<provisioning><username>user</username><password>secret</password><rememberMe>true</rememberMe></provisioning>",
     Json{{"username", "user"}, {"password", "secret"}, {"rememberMe", true}}},
    {"sound", maker<Sound>(), R"({"sound": {"jitterBufferInit": "60", "jitterBufferDiscard": "progressive",
        "ignoreHidEvents": "false", "captureDevice": "hw:1"}})",
     "sound:\n  jitterBufferInit: 60\n  jitterBufferDiscard: progressive\n  ignoreHidEvents: false\n"
     "  captureDevice: hw:1\n",
     "<sound><jitterBufferInit>60</jitterBufferInit><jitterBufferDiscard>progressive</jitterBufferDiscard>"
     "<ignoreHidEvents>false</ignoreHidEvents><captureDevice>hw:1</captureDevice></sound>",
     Json{{"jitterBufferInit", 60}, {"jitterBufferDiscard", "progressive"}, {"captureDevice", "hw:1"}}},
    {"telephony", maker<Telephony>(), R"({"signalCallWaiting": "false", "callAnonymous": "TRUE"})",
     "signalCallWaiting: false\ncallAnonymous: \"TRUE\"\n",
     "<telephony><signalCallWaiting>false</signalCallWaiting><callAnonymous>TRUE</callAnonymous></telephony>",
     Json{{"signalCallWaiting", false}, {"callAnonymous", false}}},
    {"messaging", maker<Messaging>(), R"({"messaging": {"sendTypingIndication": "false"}})",
     "messaging:\n  sendTypingIndication: false\n",
     "<messaging><sendTypingIndication>false</sendTypingIndication></messaging>",
     Json{{"sendTypingIndication", false}}},
    {"generalSettings", maker<GeneralSettings>(),
     R"({"generalSettings": {"sortContactsBy": "lastname", "logToFile": "true", "exitToTray": "yes"}})",
     "generalSettings:\n  sortContactsBy: lastname\n  logToFile: true\n  exitToTray: yes\n",
     "<generalSettings><sortContactsBy>lastname</sortContactsBy><logToFile>true</logToFile>"
     "<exitToTray>yes</exitToTray></generalSettings>",
     Json{{"sortContactsBy", "lastname"}, {"logToFile", true}, {"exitToTray", false}}},
    {"contactsAccount", maker<ContactsAccount>(),
     R"({"contactsAccount": {"@uuid": "acc-7", "type": "ews", "name": "Work",
        "properties": {"url": "https://ews.example", "authState": {"#cdata": "done"}}}})",
     "contactsAccount:\n  \"@uuid\": acc-7\n  type: ews\n  name: Work\n"
     "  properties:\n    url: https://ews.example\n    authState: done\n",
     "<contactsAccount uuid=\"acc-7\"><type>ews</type><name>Work</name><properties>"
     "<url>https://ews.example</url><authState><![CDATA[done]]></authState></properties></contactsAccount>",
     Json{{"uuid", "acc-7"},
          {"type", "ews"},
          {"name", "Work"},
          {"properties", {{"url", "https://ews.example"}, {"authState", "done"}}}}},
    {"syncContacts", maker<SyncContacts>(), R"({"@accid": "a1", "contactStr": ["{\"dn\":\"x\"}", "b"]})",
     "\"@accid\": a1\ncontactStr:\n  - '{\"dn\":\"x\"}'\n  - b\n",
     "<syncContacts accid=\"a1\"><contactStr><item>{\"dn\":\"x\"}</item><item>b</item></contactStr></syncContacts>",
     Json{{"accid", "a1"}, {"contactStr", {"{\"dn\":\"x\"}", "b"}}}},
    {"contact", maker<LocalContact>(),
     R"({"contact": {"@uuid": "c-1", "name": "Door", "number": "100", "phoneNumberType": "door",
        "extensionOf": "nothing", "starred": "true",
        "additionalNumbers": {"labeledPhoneNumber": [{"number": "5", "type": "suffix"},
                                                     {"number": "0170", "type": "MOBILE", "label": "x"}]}}})",
     "contact:\n  \"@uuid\": c-1\n  name: Door\n  number: \"100\"\n  phoneNumberType: door\n"
     "  extensionOf: nothing\n  starred: true\n  additionalNumbers:\n    labeledPhoneNumber:\n"
     "      - {number: \"5\", type: suffix}\n      - {number: \"0170\", type: MOBILE, label: x}\n",
     "<contact uuid=\"c-1\"><name>Door</name><number>100</number><phoneNumberType>door</phoneNumberType>"
     "<extensionOf>nothing</extensionOf><starred>true</starred><additionalNumbers>"
     "<labeledPhoneNumber><number>5</number><type>suffix</type></labeledPhoneNumber>"
     "<labeledPhoneNumber><number>0170</number><type>MOBILE</type><label>x</label></labeledPhoneNumber>"
     "</additionalNumbers></contact>",
     Json{{"uuid", "c-1"},
          {"number", "100"},
          {"phoneNumberType", "door"},
          {"extensionOf", nullptr},
          {"starred", true},
          {"additionalNumbers",
           {{{"number", "5"}, {"type", "suffix"}, {"label", ""}},
            {{"number", "0170"}, {"type", "other"}, {"label", "x"}}}}}},
};

// Takes one DocCase per run; kDocs supplies them in the instantiation below.
class SectionDocuments : public ::testing::TestWithParam<DocCase> {};

TEST_P(SectionDocuments, JsonYamlAndXmlGiveTheSameMap) {
  const DocCase& c = GetParam();
  // One fresh section per notation, so that no reading can profit from what another has filled in.
  auto fromJsonDoc = c.make();
  auto fromYamlDoc = c.make();
  auto fromXmlDoc = c.make();
  fromJsonDoc->fillFromMap(Json::parse(c.json));
  fromYamlDoc->fillFromMap(fromYaml(c.yaml));
  fromXmlDoc->fillFromMap(fromXml(c.xml));

  const Json map = fromJsonDoc->toMap();
  // Only the entries listed in the case are held against fixed values. The comparisons of whole
  // maps below also cover the fields that the documents do not mention, which have to show the
  // same defaults.
  for (auto it = c.expected.begin(); it != c.expected.end(); ++it) {
    EXPECT_EQ(map[it.key()], it.value()) << it.key();
  }
  // Sections with a fresh uuid by default read theirs from the document.
  EXPECT_EQ(fromYamlDoc->toMap(), map);
  EXPECT_EQ(fromXmlDoc->toMap(), map);
  EXPECT_TRUE(fromJsonDoc->equals(*fromXmlDoc));

  // The plain map is the JSON form and reads back to an equal section.
  auto again = c.make();
  // The plain map has no outer section name, so this reading also takes the unwrapped way through
  // fillFromMap(). Dumping and parsing it makes sure that the text form loses nothing.
  again->fillFromMap(Json::parse(map.dump()));
  EXPECT_TRUE(again->equals(*fromJsonDoc));
  EXPECT_EQ(again->toMap(), map);
}

// The case name becomes part of the test's name, so in kDocs it has to be unique and made of
// letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(All, SectionDocuments, ::testing::ValuesIn(kDocs),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CfgCatValues, NamesAndIndexes) {
  // Count and index together pin syncContacts as the last category, index 9 of 10; a new one has
  // to be reflected here.
  EXPECT_EQ(enumCount<CfgCat>(), 10u);
  EXPECT_EQ(enumIndex(CfgCat::syncContacts), 9u);
  EXPECT_EQ(enumName(CfgCat::contactsAccounts), "contactsAccounts");
  EXPECT_EQ(enumLogText(CfgCat::identity), "CfgCat.identity");
  // The seven section records are stored under their category's name.
  EXPECT_EQ(Identity().innerMapName(), enumName(CfgCat::identity));
  EXPECT_EQ(PuiSettings().innerMapName(), enumName(CfgCat::userInterface));
  EXPECT_EQ(Provisioning().innerMapName(), enumName(CfgCat::provisioning));
  EXPECT_EQ(Sound().innerMapName(), enumName(CfgCat::sound));
  EXPECT_EQ(Telephony().innerMapName(), enumName(CfgCat::telephony));
  EXPECT_EQ(Messaging().innerMapName(), enumName(CfgCat::messaging));
  EXPECT_EQ(GeneralSettings().innerMapName(), enumName(CfgCat::generalSettings));
}

TEST(IdentitySection, ValidityAndCredentials) {
  Identity identity;
  EXPECT_FALSE(identity.valid());
  EXPECT_EQ(identity.getExtensionUser(), "");
  EXPECT_EQ(identity.getApiCredentials(), std::make_pair(std::string(), std::string()));
  identity.domain = "pbx";
  // A domain alone is not enough; the identity becomes valid once username and password are set as
  // well.
  EXPECT_FALSE(identity.valid());
  identity.username = "u";
  identity.password = "p";
  EXPECT_TRUE(identity.valid());
  identity.extension = "22";
  EXPECT_EQ(identity.getExtensionUser(), "22");
  // The extension alone does not change the credentials, which are still u and p. Once apiPassword
  // is set the pair switches as a whole, to the extension user 22 with ap.
  EXPECT_EQ(identity.getApiCredentials(), std::make_pair(std::string("u"), std::string("p")));
  identity.apiPassword = "ap";
  EXPECT_EQ(identity.getApiCredentials(), std::make_pair(std::string("22"), std::string("ap")));
}

TEST(IdentitySection, DefaultsAndSeparatePolicies) {
  Identity identity;
  EXPECT_EQ(identity.port, 5060);
  EXPECT_TRUE(identity.secure);
  EXPECT_EQ(identity.stunServer, std::string(kDefaultStunServer));
  // 3478 is the standard STUN port, and the default names it explicitly.
  EXPECT_TRUE(identity.stunServer->ends_with(":3478"));
  // The two policies are separate objects: changing the interval of one must leave the other at
  // 180.
  identity.registrationHandling->interval = 60;
  EXPECT_EQ(identity.subscriptionHandling->interval, 180);

  // Null gives no identity at all, while the empty map in the next line gives one with every field
  // at its default.
  EXPECT_EQ(Identity::fromJson(nullptr), std::nullopt);
  EXPECT_TRUE(Identity::fromJson(Json::object())->equals(Identity()));
  const helper::IdentityParams params = Identity::fromJson(Json{{"countryCode", "AT"}, {"port", 5070}})->params();
  EXPECT_EQ(params.countryCode, "AT");
  EXPECT_EQ(params.port, 5070);
}

TEST(IdentitySection, EnumerationsByExactName) {
  Identity identity;
  // SIPINFO differs from sipInfo only in case and still counts as unknown. dtmfMethod takes its
  // default rtpPayload, and nothing is thrown.
  identity.fillFromMap(Json{{"useIp6", "v6Only"}, {"dtmfMethod", "SIPINFO"}});
  EXPECT_EQ(identity.useIp6, UseIp6::v6Only);
  EXPECT_EQ(identity.dtmfMethod, DtmfMethod::rtpPayload);
  // An empty text is no known name either. The field goes back to its default and does not keep
  // the v6Only from the filling before.
  identity.fillFromMap(Json{{"useIp6", ""}});
  EXPECT_EQ(identity.useIp6, UseIp6::noPreference);

  EXPECT_EQ(enumFromJson<DtmfMethod>("sipInfo"), DtmfMethod::sipInfo);
  // enumFromJson() is the strict way to read a name: it throws for the same text that
  // fillFromMap() replaces by the default.
  EXPECT_THROW(enumFromJson<DtmfMethod>("SIPINFO"), ConfigFormatError);
}

TEST(UserInterfaceSection, DefaultsAndTabs) {
  PuiSettings ui;
  EXPECT_TRUE(ui.showQuickAccessDnd && ui.showQuickAccessFwd && *ui.showQuickAccessVmb && *ui.showQuickAccessBar);
  EXPECT_FALSE(*ui.showQuickAccessAnonymous);
  EXPECT_EQ(ui.clickToDialKey, "");
  EXPECT_EQ(ui.dialscreenTab(), DialscreenTab::keyboard);
  // Going through fields() covers a newly added menu without a change here, but the count below
  // has to be adjusted by hand.
  for (const auto& f : VisibleMenus::fields()) EXPECT_EQ(f.toJson(*ui.visibleMenus), true) << f.name();
  EXPECT_EQ(VisibleMenus::fields().size(), 18u);
  // The tab is stored as a number, where 1 gives last and 3 gives contacts. An absent number gives
  // contacts as well, unlike a new section, which opens on keyboard.
  ui.lastDialscreenTab = 1;
  EXPECT_EQ(ui.dialscreenTab(), DialscreenTab::last);
  ui.lastDialscreenTab = 3;
  EXPECT_EQ(ui.dialscreenTab(), DialscreenTab::contacts);
  ui.lastDialscreenTab.reset();
  EXPECT_EQ(ui.dialscreenTab(), DialscreenTab::contacts);

  PuiSettings many;
  Json items = Json::array();
  // Five more than the twenty places. The surplus is dropped without an exception, and the false
  // items replace the default true in all twenty.
  for (int i = 0; i < 25; ++i) items.push_back(false);
  many.fillFromMap(Json{{"showQuickAccessGroupList", items}});
  for (bool flag : many.showQuickAccessGroupList) EXPECT_FALSE(flag);
}

TEST(OtherSections, Defaults) {
  GeneralSettings general;
  EXPECT_TRUE(general.askForSentry);
  EXPECT_FALSE(general.reportSentry || general.exitToTray || general.startHidden || general.autoStart);
  EXPECT_FALSE(general.sortContactsBy);
  // Null stays null in the plain map here because it is this field's default too.
  // contactSortOrder() then reads it as firstname.
  EXPECT_EQ(general.toMap()["sortContactsBy"], nullptr);
  EXPECT_EQ(general.contactSortOrder(), ContactSortOrder::firstname);
  general.sortContactsBy = "lastname";
  EXPECT_EQ(general.contactSortOrder(), ContactSortOrder::lastname);
  // The text is compared exactly, so a different case is not recognised and the order falls back
  // to firstname.
  general.sortContactsBy = "LastName";
  EXPECT_EQ(general.contactSortOrder(), ContactSortOrder::firstname);

  Sound sound;
  // The ForEngine getters return a number even for an absent field: 40 for jitterBufferInit and 1
  // for jitterBufferDiscard. The algorithm progressive is passed on as 2.
  sound.jitterBufferInit.reset();
  EXPECT_EQ(sound.jitterBufferInitForEngine(), 40);
  sound.jitterBufferDiscard = JitterBufferDiscardAlgorithm::progressive;
  EXPECT_EQ(sound.jitterBufferDiscardForEngine(), 2);
  sound.jitterBufferDiscard.reset();
  EXPECT_EQ(sound.jitterBufferDiscardForEngine(), 1);

  EXPECT_TRUE(Telephony().signalCallWaiting);
  EXPECT_TRUE(Messaging().sendTypingIndication);
  EXPECT_EQ(Provisioning().toMap(), (Json{{"username", ""}, {"password", ""}, {"rememberMe", false}}));
}

TEST(ContactsAccounts, UuidsNamesAndComparison) {
  // Each account made without an argument draws a uuid of its own, while one handed to the
  // constructor is kept as it is.
  EXPECT_NE(ContactsAccount().uuid, ContactsAccount().uuid);
  // The usual text form of a UUID: 32 hex digits and 4 hyphens.
  EXPECT_EQ(ContactsAccount().uuid.size(), 36u);
  EXPECT_EQ(ContactsAccount().uuid[14], '1');  // time-based
  EXPECT_EQ(ContactsAccount("given").uuid, "given");

  // The names expected below are texts of this language, so it has to be loaded before
  // getSafeName() is called.
  S::load("en_US");
  ContactsAccount account("a");
  // With neither a name nor a chosen type the result is empty. A type alone gives its display
  // text, and a name of the account's own goes before both.
  EXPECT_EQ(account.getSafeName(), "");
  account.type = ContactsAccountType::outlook;
  EXPECT_EQ(account.getSafeName(), "Microsoft Outlook (Online)");
  account.type = ContactsAccountType::ldap;
  EXPECT_EQ(account.getSafeName(), "LDAP server");
  account.name = "Mine";
  EXPECT_EQ(account.getSafeName(), "Mine");

  ContactsAccount g1("g");
  ContactsAccount g2("g");
  g1.type = g2.type = ContactsAccountType::google;
  // Accounts of type google may differ in their token and are still equal, t1 against t2 here.
  // authState does count: setting one side to pending makes them unequal.
  g1.properties = {{"token", "t1"}, {"authState", "done"}};
  g2.properties = {{"token", "t2"}, {"authState", "done"}};
  EXPECT_TRUE(g1 == g2);
  g2.properties.set("authState", "pending");
  EXPECT_FALSE(g1 == g2);
  EXPECT_EQ(g2.authState(), AuthState::pending);
  EXPECT_EQ(ContactsAccount().authState(), AuthState::todo);

  ContactsAccount l1("l");
  ContactsAccount l2("l");
  // For ldap the host takes part in the comparison, so a against b is a difference even with the
  // same uuid and type.
  l1.type = l2.type = ContactsAccountType::ldap;
  l1.properties = {{"host", "a"}};
  l2.properties = {{"host", "b"}};
  EXPECT_FALSE(l1 == l2);

  ContactsAccount typed;
  // Only the exact name ews is known, as in the document case above. In capitals the type becomes
  // unknown, and the filling goes on without an error.
  typed.fillFromMap(Json{{"type", "EWS"}});
  EXPECT_EQ(typed.type, ContactsAccountType::unknown);
}

}  // namespace
