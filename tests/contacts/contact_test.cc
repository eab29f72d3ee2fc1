// The contact model on fixed analysis defaults: names, numbers, labels,
// starred flag and pictures, with records as the directories deliver them.
#include "contacts/contact.h"

#include <gtest/gtest.h>

#include "contacts/directory_entry_bounds.h"
#include "contacts/directory_service.h"
#include "l10n/s.h"

using namespace contacts;

namespace {

// A flat copy of one phone number. The lists hold shared pointers, so comparing them directly
// would compare addresses; this compares number, type and label by value. An absent label and an
// empty one are not equal here.
struct Listed {
  std::string number;
  std::optional<PhoneNumberType> type;
  std::optional<std::string> label;
  bool operator==(const Listed&) const = default;
};

// gtest prints a failed comparison through this. -1 stands for no type and "-" for no label, so a
// number without either shows as 0531 1/-1/-.
std::ostream& operator<<(std::ostream& out, const Listed& l) {
  return out << l.number << "/" << (l.type ? static_cast<int>(*l.type) : -1) << "/" << l.label.value_or("-");
}

// Keeps the list's order, so the tests check the order too. It reads the label field and not
// getLabel(), because getLabel() writes its text back into the field and would hide what the
// source delivered. An absent number becomes "".
std::vector<Listed> listed(const PhoneNumberList& numbers) {
  std::vector<Listed> out;
  for (const auto& n : numbers) out.push_back({n->number.value_or(""), n->type, n->label});
  return out;
}

// Builds an attribute with a single value. The tag 0x04 is BER's OCTET STRING, which a value needs
// to be read as text.
LdapAttribute attr(std::string name, std::string value) { return {std::move(name), {BerValue{0x04, std::move(value)}}}; }

// The DN is the same for every entry built here and comes back as the contact's identifier, with
// the backslash before the comma kept.
LdapEntry ldapEntry(std::vector<LdapAttribute> attributes) {
  return LdapEntry{"cn=Doe\\, Jane,ou=people,dc=example,dc=com", std::move(attributes), {}};
}

// Sets these three fields only. Tests pass an empty number or name to get a local record that
// merely adds to a directory's record.
LocalContact local(std::string name, std::string number, PhoneNumberType type = PhoneNumberType::other) {
  LocalContact c;
  c.name = std::move(name);
  c.number = std::move(number);
  c.phoneNumberType = type;
  return c;
}

// A number for additionalNumbers. With type suffix the number is not complete in itself but is
// appended to the main number.
LabeledPhoneNumber extra(std::string number, PhoneNumberType type, std::string label = "") {
  LabeledPhoneNumber n;
  n.number = std::move(number);
  n.type = type;
  n.label = std::move(label);
  return n;
}

// Two contacts. The first has a padded display name, an empty HomePhone and its Surname after the
// phone numbers; the second has no ItemId and writes its photo flag as "True". The tests below
// depend on each of these details.
constexpr const char* kGetItemAnswer = R"(<?xml version="1.0" encoding="utf-8"?>
<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/">
 <s:Body>
  <m:GetItemResponse xmlns:m="http://schemas.microsoft.com/exchange/services/2006/messages"
                     xmlns:t="http://schemas.microsoft.com/exchange/services/2006/types">
   <m:ResponseMessages><m:GetItemResponseMessage ResponseClass="Success"><m:Items>
    <t:Contact>
     <t:ItemId Id="AAMkAD=" ChangeKey="EQAAA"/>
     <t:Attachments>
      <t:FileAttachment><t:AttachmentId Id="ATT1"/><t:Name>ContactPicture.jpg</t:Name>
       <t:IsContactPhoto>true</t:IsContactPhoto></t:FileAttachment>
     </t:Attachments>
     <t:DisplayName>  Erika Mustermann  </t:DisplayName>
     <t:GivenName>Erika</t:GivenName>
     <t:CompanyName>Muster AG</t:CompanyName>
     <t:PhoneNumbers>
      <t:Entry Key="BusinessPhone">+49 531 1234567</t:Entry>
      <t:Entry Key="BusinessFax">+49 531 1234568</t:Entry>
      <t:Entry Key="HomePhone"></t:Entry>
      <t:Entry Key="MobilePhone">0171 1234567</t:Entry>
      <t:Entry Key="Pager">0171 7654321</t:Entry>
     </t:PhoneNumbers>
     <t:Surname>Mustermann</t:Surname>
    </t:Contact>
    <t:Contact><t:DisplayName>No Id</t:DisplayName>
     <t:Attachments><t:FileAttachment><t:AttachmentId Id="ATT2"/>
      <t:IsContactPhoto>True</t:IsContactPhoto></t:FileAttachment></t:Attachments>
    </t:Contact>
   </m:Items></m:GetItemResponseMessage></m:ResponseMessages>
  </m:GetItemResponse>
 </s:Body>
</s:Envelope>)";

// Shared by several tests, so a change here alters their expected lists. The current organization
// stands between two others, so taking simply the first or the last would fail, and the starred
// group is the second membership.
const Json kPerson = Json::parse(R"({
  "resourceName": "people/c123",
  "names": [{"displayName": "Max Mustermann", "givenName": "Max", "familyName": "Mustermann"},
            {"displayName": "Other", "givenName": "O"}],
  "organizations": [{"name": "Old GmbH"}, {"name": "Now GmbH", "current": true}, {"name": "Last GmbH"}],
  "phoneNumbers": [{"value": "+49 531 1111", "type": "work"}, {"value": "0171 2222", "type": "mobile"},
                   {"value": "", "type": "home"}, {"value": "0531 3333", "type": "workFax"},
                   {"value": "0531 4444", "type": "pager"}, {"value": "0531 5555"},
                   {"value": "0531 6666", "type": "workMobile"}],
  "photos": [{"url": "https://lh3.example.com/photo.jpg"}],
  "memberships": [{"contactGroupMembership": {"contactGroupResourceName": "contactGroups/myContacts"}},
                  {"contactGroupMembership": {"contactGroupResourceName": "contactGroups/starred"}}]
})");

// homePhones is a list while businessPhones is a plain string; the expected numbers below need
// both forms to be read.
const Json kGraph = Json::parse(R"({
  "id": "AAMkGraph", "displayName": "Graph Person", "givenName": "Graph", "surname": "Person",
  "companyName": "Contoso", "homePhones": ["0531 1", "0531 2"], "mobilePhone": "0171 3",
  "businessPhones": "0531 4"
})");

// The settings made here are global to the process, not part of a contact, so each test has to
// start from the same ones.
class ContactTest : public ::testing::Test {
 protected:
  // Runs before every test and so undoes what the previous one changed, for example the PBX flag
  // that TheNamePerSourceAndSortStyle leaves set. With country DE and area code 531, the local
  // number 1234567 is analyzed as +495311234567.
  void SetUp() override {
    Identity id;
    id.countryCode = "DE";
    id.areaCode = "531";
    id.domain = "pbx.example.com";
    AnalyzedNumber::setDefaults(id);
    S::load("en_US");
    setCurrentSortStyle(ContactsSortStyle::firstname);
    setRegistrarIsMakersPbx(false);
  }
  // A store set by a test may hold a reference to that test's local variables. Clearing it here
  // also covers a test that a failed ASSERT ended early.
  void TearDown() override { setLocalContactStore({}); }
};

TEST_F(ContactTest, SourceRecordsAreRead) {
  // The fax stands before the mobile number on purpose of the order check below. The photo is
  // given with its length of 4, because its third byte is zero and a plain C string would end
  // there.
  Contact ldap(ldapEntry({attr("displayName", "Jane Doe"), attr("givenName", "Jane"), attr("SN", "Doe"),
                          attr("company", "Example Inc"), attr("telephoneNumber", "+49 531 100"),
                          attr("facsimileTelephoneNumber", "+49 531 101"), attr("mobile", "0171 102"),
                          {"jpegPhoto", {BerValue{0x04, std::string("\xff\xd8\x00\x01", 4)}}}}));
  EXPECT_EQ(ldap.identifier(), "cn=Doe\\, Jane,ou=people,dc=example,dc=com");
  EXPECT_EQ(ldap.familyName(), "Doe");  // attribute names ignore case
  EXPECT_EQ(ldap.companyName(), "Example Inc");
  // The order is work, mobile, fax although the entry has the fax before the mobile number: it
  // comes from the reader, not from the entry.
  EXPECT_EQ(listed(ldap.phoneNumbers()),
            (std::vector<Listed>{{"+49 531 100", PhoneNumberType::work, std::nullopt},
                                 {"0171 102", PhoneNumberType::mobile, std::nullopt},
                                 {"+49 531 101", PhoneNumberType::fax, std::nullopt}}));
  EXPECT_TRUE(ldap.hasPhoto());
  auto sources = ldap.avatarSources();
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].kind, AvatarSource::Kind::bytes);
  // Compares all four bytes, including the zero byte in the middle.
  EXPECT_EQ(*sources[0].bytes, std::string("\xff\xd8\x00\x01", 4));

  Contact google(GoogleContact::fromPerson(kPerson));
  EXPECT_EQ(google.identifier(), "people/c123");
  EXPECT_EQ(google.displayName(), "Max Mustermann");
  EXPECT_EQ(google.familyName(), "Mustermann");
  // The organization marked current wins over the one listed first.
  EXPECT_EQ(google.companyName(), "Now GmbH");
  EXPECT_TRUE(google.isStarred());
  // Seven entries give six numbers, as the empty home number is dropped. workFax becomes fax and
  // pager becomes other, both keeping their key as label; workMobile counts as work, and an entry
  // without a type becomes other without a label.
  EXPECT_EQ(listed(google.phoneNumbers()),
            (std::vector<Listed>{{"+49 531 1111", PhoneNumberType::work, std::nullopt},
                                 {"0171 2222", PhoneNumberType::mobile, std::nullopt},
                                 {"0531 3333", PhoneNumberType::fax, "workFax"},
                                 {"0531 4444", PhoneNumberType::other, "pager"},
                                 {"0531 5555", PhoneNumberType::other, std::nullopt},
                                 {"0531 6666", PhoneNumberType::work, std::nullopt}}));
  auto googleSources = google.avatarSources();
  ASSERT_EQ(googleSources.size(), 1u);
  EXPECT_EQ(googleSources[0].kind, AvatarSource::Kind::url);
  EXPECT_EQ(googleSources[0].url, "https://lh3.example.com/photo.jpg");
  EXPECT_TRUE(googleSources[0].headers.empty());

  // The third argument comes back unchanged as the Authorization value of avatarRequestHeader()
  // below.
  auto ews = EwsContact::listFromXml(kGetItemAnswer, "https://mail.example.com/EWS/Exchange.asmx", "Basic eDp5");
  ASSERT_EQ(ews.size(), 2u);
  EXPECT_EQ(ews[0].itemId, "AAMkAD=");
  EXPECT_EQ(ews[0].contactPhotoAttachmentId, "ATT1");
  // A contact without an ItemId is still returned; it just has no id.
  EXPECT_FALSE(ews[1].itemId);
  EXPECT_FALSE(ews[1].contactPhotoAttachmentId);  // only exactly "true" counts
  Contact exchange(ews[0]);
  EXPECT_EQ(exchange.identifier(), "AAMkAD=");
  // The XML has two spaces on either side of this name; they are trimmed.
  EXPECT_EQ(exchange.displayName(), "Erika Mustermann");
  EXPECT_EQ(exchange.familyName(), "Mustermann");
  EXPECT_EQ(exchange.companyName(), "Muster AG");
  // Five entries give four numbers, as the empty HomePhone is dropped. The keys of the fax and the
  // pager are kept as labels in their original spelling, while BusinessPhone and MobilePhone are
  // fully expressed by their type.
  EXPECT_EQ(listed(exchange.phoneNumbers()),
            (std::vector<Listed>{{"+49 531 1234567", PhoneNumberType::work, std::nullopt},
                                 {"+49 531 1234568", PhoneNumberType::fax, "BusinessFax"},
                                 {"0171 1234567", PhoneNumberType::mobile, std::nullopt},
                                 {"0171 7654321", PhoneNumberType::other, "Pager"}}));
  EXPECT_EQ(exchange.avatarRequestHeader(), (std::map<std::string, std::string>{{"Authorization", "Basic eDp5"}}));
  auto ewsSources = exchange.avatarSources();
  ASSERT_EQ(ewsSources.size(), 1u);
  EXPECT_EQ(ewsSources[0].kind, AvatarSource::Kind::ewsItem);
  // For an ewsItem source the url field holds the item id and not an address, so whoever loads the
  // picture must look at kind first.
  EXPECT_EQ(ewsSources[0].url, "AAMkAD=");
  EXPECT_TRUE(exchange.hasPhoto());
  // The record still names its attachment afterwards, but the contact no longer offers it:
  // hasPhoto() and avatarSources() change together.
  exchange.setPhotoFailed();
  EXPECT_FALSE(exchange.hasPhoto());
  EXPECT_TRUE(exchange.avatarSources().empty());
  Contact noId(ews[1]);
  EXPECT_FALSE(noId.identifier());
  EXPECT_EQ(noId.getTheName(), "No Id");

  Contact graph(OutlookContact{kGraph, nullptr});
  EXPECT_EQ(graph.identifier(), "AAMkGraph");
  EXPECT_EQ(graph.getTheName(), "Graph Person");
  EXPECT_EQ(graph.companyName(), "Contoso");
  // Every entry of homePhones becomes a number of its own, and the plain string in businessPhones
  // gives one work number.
  EXPECT_EQ(listed(graph.phoneNumbers()), (std::vector<Listed>{{"0531 1", PhoneNumberType::home, std::nullopt},
                                                               {"0531 2", PhoneNumberType::home, std::nullopt},
                                                               {"0171 3", PhoneNumberType::mobile, std::nullopt},
                                                               {"0531 4", PhoneNumberType::work, std::nullopt}}));
  EXPECT_FALSE(graph.hasPhoto());
  // The same JSON as above; only the picture bytes handed over beside it make the difference, so
  // hasPhoto() depends on that pointer and not on the JSON.
  Contact graphWithPhoto(OutlookContact{kGraph, std::make_shared<const std::string>("PNG")});
  EXPECT_TRUE(graphWithPhoto.hasPhoto());
  EXPECT_EQ(graphWithPhoto.avatarSources().at(0).kind, AvatarSource::Kind::bytes);
  // An empty Graph record has an identifier that is present but empty, unlike the Exchange contact
  // without an id above, which has none. Callers that only test for presence see a difference.
  EXPECT_EQ(Contact(OutlookContact{}).identifier(), "");
}

// Fax is decided before work, and work before mobile: workFax is fax, WorkMobile is work. Case
// does not matter, as HOME is home. A fax key, or a non-empty key that fits no type, is kept as
// label; the other types leave the label empty.
TEST_F(ContactTest, KeyToTypeTables) {
  struct Case {
    const char* key;
    // The word that means work differs per source. With "business", BusinessPhone2 is work, but
    // WorkPhone is not recognized and becomes other with its key as label.
    const char* workWord;
    PhoneNumberType type;
    const char* label;
  } cases[] = {
      {"", "work", PhoneNumberType::other, ""},           {"workFax", "work", PhoneNumberType::fax, "workFax"},
      {"WorkMobile", "work", PhoneNumberType::work, ""},  {"HOME", "work", PhoneNumberType::home, ""},
      {"mobile", "work", PhoneNumberType::mobile, ""},    {"pager", "work", PhoneNumberType::other, "pager"},
      {"BusinessFax", "business", PhoneNumberType::fax, "BusinessFax"},
      {"BusinessPhone2", "business", PhoneNumberType::work, ""},
      {"WorkPhone", "business", PhoneNumberType::other, "WorkPhone"},
  };
  for (const auto& c : cases) {
    SourceNumber n = typeOfKey(c.key, c.workWord);
    EXPECT_EQ(n.type, c.type) << c.key;
    EXPECT_EQ(n.label, c.label) << c.key;
  }
}

TEST_F(ContactTest, TheNamePerSourceAndSortStyle) {
  // The given and family name stay Jane and Doe while the display name varies, so the cases show
  // how the display name is weighed against the parts.
  auto ldapNamed = [](std::string display) {
    return Contact(ldapEntry({attr("displayName", std::move(display)), attr("givenName", "Jane"), attr("sn", "Doe")}));
  };
  // A display name made up of just the two parts is composed anew in the sort style: "Doe, Jane"
  // becomes "Jane Doe" by first name and stays "Doe, Jane" by last name. "Doe, Jane (Sales)" says
  // more than the parts and is shown as it is.
  struct Case {
    std::string display;
    ContactsSortStyle style;
    bool atMakersPbx;
    std::string expected;
  } cases[] = {
      {"Doe, Jane", ContactsSortStyle::firstname, false, "Jane Doe"},
      {"Doe, Jane", ContactsSortStyle::lastname, false, "Doe, Jane"},
      {"Jane Doe", ContactsSortStyle::lastname, false, "Doe, Jane"},
      {"Doe, Jane (Sales)", ContactsSortStyle::firstname, false, "Doe, Jane (Sales)"},
      // At the maker's PBX the display name is not dropped, but it still
      // consists of the two parts only.
      {"Doe, Jane", ContactsSortStyle::firstname, true, "Jane Doe"},
      {"Doe Jane", ContactsSortStyle::lastname, true, "Doe, Jane"},
  };
  // Both settings are made before the contact is built and asked for its name, so the result does
  // not depend on which of the two steps reads them.
  for (const auto& c : cases) {
    setCurrentSortStyle(c.style);
    setRegistrarIsMakersPbx(c.atMakersPbx);
    EXPECT_EQ(ldapNamed(c.display).getTheName(), c.expected) << c.display;
  }
  // The last case sorted by last name. The PBX flag it set stays on for the checks below; SetUp
  // clears it before the next test.
  setCurrentSortStyle(ContactsSortStyle::firstname);

  // Only parts, only a company, nothing.
  EXPECT_EQ(Contact(ldapEntry({attr("givenName", "Jane")})).getTheName(), "Jane");
  // A single name part is enough to win over the company. The company is used only when there is
  // no name, and is trimmed then; cn stands in for an absent displayName.
  EXPECT_EQ(Contact(ldapEntry({attr("sn", "Doe"), attr("company", "ACME")})).getTheName(), "Doe");
  EXPECT_EQ(Contact(ldapEntry({attr("company", " ACME ")})).getTheName(), "ACME");
  EXPECT_EQ(Contact(ldapEntry({attr("cn", "Common Name")})).getTheName(), "Common Name");
  // With nothing to show there is no name at all instead of an empty string, which holds for the
  // LDAP, Google and local records here.
  EXPECT_FALSE(Contact(ldapEntry({})).getTheName());
  EXPECT_FALSE(Contact(GoogleContact::fromPerson(Json::parse(R"({"resourceName": "people/x"})"))).getTheName());
  EXPECT_FALSE(Contact(LocalContact()).getTheName());

  // A local name wins, also on an extension.
  LocalContact ext = local("Chef", "");
  ext.phoneNumberType = PhoneNumberType::other;
  Contact extended(ldapEntry({attr("displayName", "Jane Doe")}), ext);
  EXPECT_EQ(extended.getTheName(), "Chef");
  EXPECT_EQ(extended.displayName(), "Chef");

  // Invalid UTF-8 in an LDAP value is replaced, not passed on.
  Contact broken(ldapEntry({attr("displayName", "J\xe4ne \xff")}));
  // \xe4 opens a three-byte sequence, but the "n" after it cannot continue one, so only that byte
  // is replaced by U+FFFD (EF BF BD) and "ne " survives. \xff can occur nowhere in UTF-8 and is
  // replaced as well.
  EXPECT_EQ(broken.getTheName(), "J\xef\xbf\xbdne \xef\xbf\xbd");
  // A value that is no OCTET STRING is no text.
  Contact tagged(ldapEntry({{"displayName", {BerValue{0x02, "\x01"}, BerValue{0x04, "Second"}}}}));
  // The first value has tag 0x02, an INTEGER, and is passed over. Reading goes on to the second
  // value of the same attribute instead of giving up on the attribute.
  EXPECT_EQ(tagged.getTheName(), "Second");
}

TEST_F(ContactTest, PrioritizedNumbers) {
  // Suffix numbers take the main number and its type.
  LocalContact door = local("Door", "100", PhoneNumberType::door);
  // The suffix "1" joins the main number 100 to give 1001, with type door. The label "Desk" is
  // kept as its type is other, the label on the work number is dropped, and the entry with an
  // empty number is not listed.
  door.additionalNumbers = {extra("1", PhoneNumberType::suffix), extra("0531 9", PhoneNumberType::other, "Desk"),
                            extra("0531 8", PhoneNumberType::work, "ignored"), extra("", PhoneNumberType::home)};
  EXPECT_EQ(listed(Contact(door).phoneNumbers()),
            (std::vector<Listed>{{"100", PhoneNumberType::door, std::nullopt},
                                 {"1001", PhoneNumberType::door, std::nullopt},
                                 {"0531 9", PhoneNumberType::other, "Desk"},
                                 {"0531 8", PhoneNumberType::work, std::nullopt}}));

  // Type hand-over: an extension without number but with type mobile.
  LocalContact handOver = local("", "", PhoneNumberType::mobile);
  // With no number of its own, the local record hands its type and label to the first source
  // number: 123 turns from work into mobile with the label "Handy", while 456 stays home.
  handOver.customNumberLabel = "Handy";
  // The suffix builds on the number that serves as main number, here 123 from the directory,
  // giving 1232. It takes over the type but not the label, and comes after the source numbers.
  handOver.additionalNumbers = {extra("2", PhoneNumberType::suffix)};
  Contact ldap(ldapEntry({attr("telephoneNumber", "123"), attr("homePhone", "456")}), handOver);
  EXPECT_EQ(listed(ldap.phoneNumbers()), (std::vector<Listed>{{"123", PhoneNumberType::mobile, "Handy"},
                                                              {"456", PhoneNumberType::home, std::nullopt},
                                                              {"1232", PhoneNumberType::mobile, std::nullopt}}));

  // Label lending: a source number equal to the local number is listed once.
  LocalContact lending = local("", "0531 3333", PhoneNumberType::fax);
  // The local label is empty, so the Google entry with the same number lends its own, "workFax".
  lending.customNumberLabel = "";
  Contact google(GoogleContact::fromPerson(kPerson), lending);
  auto numbers = listed(google.phoneNumbers());
  // Ends the test here if the list is too short, as numbers[0] is read next.
  ASSERT_GE(numbers.size(), 2u);
  EXPECT_EQ(numbers[0], (Listed{"0531 3333", PhoneNumberType::fax, "workFax"}));
  // The local number and the Google number are the same, so the copy from Google must not appear a
  // second time further down.
  EXPECT_EQ(std::count_if(numbers.begin(), numbers.end(), [](const Listed& l) { return l.number == "0531 3333"; }), 1);

  // A fax main number no longer hides callable additional numbers.
  LocalContact fax = local("Fax", "0531 7777", PhoneNumberType::fax);
  // The suffix gives 0531 77773, which carries the type fax and yet is callable, because the
  // filter looks at the entry's own type, suffix, before the main number's type is put on it.
  fax.additionalNumbers = {extra("0531 7778", PhoneNumberType::work), extra("3", PhoneNumberType::suffix)};
  Contact faxContact(fax);
  // A suffix is filtered by its own kind and then takes the main number's.
  EXPECT_EQ(listed(faxContact.getCallableNumbers()),
            (std::vector<Listed>{{"0531 7778", PhoneNumberType::work, std::nullopt},
                                 {"0531 77773", PhoneNumberType::fax, std::nullopt}}));
  // For the same reason 0531 77773 is not among the fax numbers, although its type says fax.
  EXPECT_EQ(listed(faxContact.getFaxNumbers()),
            (std::vector<Listed>{{"0531 7777", PhoneNumberType::fax, std::nullopt}}));
  // The primary number is the first callable one, so the main number is skipped here for being a
  // fax.
  EXPECT_EQ(faxContact.primaryNumber(), "0531 7778");
  EXPECT_TRUE(faxContact.hasNumber());

  // Neither a main nor a source number: nothing is listed.
  LocalContact none = local("None", "");
  // Additional numbers only complement a main number. Without one even this complete number is not
  // listed, and there is no primary number either.
  none.additionalNumbers = {extra("0531 1", PhoneNumberType::work)};
  EXPECT_TRUE(Contact(none).phoneNumbers().empty());
  EXPECT_FALSE(Contact(none).primaryNumber());
}

TEST_F(ContactTest, MatchingNumbers) {
  LocalContact c = local("Bob", "0531 1234567", PhoneNumberType::work);
  c.additionalNumbers = {extra("+49 171 1234567", PhoneNumberType::mobile), extra("bob@example.com", PhoneNumberType::other)};
  Contact bob(c);
  auto numbers = bob.phoneNumbers();
  // With the last argument true the search compares the complete number: 1234567 becomes
  // +495311234567, which is what 0531 1234567 stands for.
  auto hit = Contact::findMatchingPhoneNr("1234567", numbers, nullptr, true);  // completed with the area code
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->number, "0531 1234567");
  // The discarded number is written differently from the one in the list, so it has to be
  // recognized by its analyzed form. The mobile number also ends in 1234567, but +491711234567
  // does not match the completed search, so nothing is found.
  PhoneNumberList discard{std::make_shared<PhoneNumber>(PhoneNumberType::work, std::nullopt, "+495311234567")};
  EXPECT_FALSE(Contact::findMatchingPhoneNr("1234567", numbers, &discard, true));
  // Without the last argument the digits are searched as they are. 171 occurs in +491711234567 but
  // not in +495311234567.
  hit = Contact::findMatchingPhoneNr("171", numbers, &discard);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->number, "+49 171 1234567");
  EXPECT_EQ(hit->analyzedNumber().getNumberForPartialMatchUi(), "+491711234567");
  hit = bob.findPartialNrMatch("example");
  EXPECT_FALSE(hit);  // without the full URI only the user part is searched
  hit = bob.findPartialNrMatch("bob");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->number, "bob@example.com");
  // The space inside the number plays no part: it is analyzed as +491711234567 and equals the
  // mobile number, while the next one differs only in its last digit.
  AnalyzedNumber caller("+4917112345 67");
  EXPECT_TRUE(bob.hasAnalyzedNumber(caller));
  AnalyzedNumber stranger("+4917112345 68");
  EXPECT_FALSE(bob.hasAnalyzedNumber(stranger));
  // An empty list gives no match, and the list of numbers to discard may be null.
  EXPECT_FALSE(Contact::findMatchingPhoneNr("1", {}, nullptr));
}

TEST_F(ContactTest, LabelsAndMessaging) {
  // Known keys in lower or mixed case such as "pager" and "homeFax" are translated only for the
  // types other and fax. Without a label the type gives the text, and an empty label counts as
  // none, as the suffix case shows. With neither type nor label the text is "User-defined".
  struct Case {
    std::optional<PhoneNumberType> type;
    std::optional<std::string> label;
    std::string shown;
    std::optional<std::string> kept;  // the label afterwards
  } cases[] = {
      {PhoneNumberType::other, "pager", "Pager", "Pager"},
      {PhoneNumberType::fax, "homeFax", "Home fax", "Home fax"},
      {PhoneNumberType::other, "Pager", "Pager", "Pager"},        // an EWS key: unchanged
      {PhoneNumberType::other, "BusinessFax", "BusinessFax", "BusinessFax"},
      {PhoneNumberType::other, "holiday home", "holiday home", "holiday home"},  // not in the table
      {PhoneNumberType::work, "pager", "pager", "pager"},         // only other and fax are translated
      {PhoneNumberType::other, "main", "Main", "Main"},
      {PhoneNumberType::mobile, std::nullopt, "Mobile", "Mobile"},
      {PhoneNumberType::suffix, "", "Door Bell Button", "Door Bell Button"},
      {std::nullopt, std::nullopt, "User-defined", std::nullopt},
  };
  for (const auto& c : cases) {
    PhoneNumber n(c.type, c.label, "1");
    // getLabel() must be called before the field is compared, since it is what writes the shown
    // text into the label. Only the number without a type keeps its absent label.
    EXPECT_EQ(n.getLabel(S::current()), c.shown) << c.label.value_or("-");
    EXPECT_EQ(n.label, c.kept) << c.label.value_or("-");
  }
  // The language is global, so it is set back below. The number is a new one, as getLabel() has
  // already left English text in the numbers above.
  S::load("de_DE");
  PhoneNumber german(PhoneNumberType::home, std::nullopt, "1");
  EXPECT_EQ(german.getLabel(S::current()), "Privat");
  S::load("en_US");

  // A full phone number cannot be messaged, whether international or national. A name, a short
  // number such as 12, or anything with an "@" can, even when both sides of the "@" are digits.
  struct Msg {
    const char* number;
    bool canMessage;
  } msgs[] = {{"alice", true}, {"alice@example.com", true}, {"+49 531 1234567", false}, {"0531 1234567", false},
              {"0531@1234567", true}, {"12", true}};
  for (const auto& m : msgs) {
    PhoneNumber n(PhoneNumberType::other, std::nullopt, m.number);
    EXPECT_EQ(n.canMessage(), m.canMessage) << m.number;
  }
}

TEST_F(ContactTest, StarringAndExtensions) {
  std::vector<LocalContact> stored;
  // A coroutine lambda reaches its captures through the lambda object, not through a copy in its
  // own frame, so the store has to keep the lambda alive until the task is done. The contact is
  // passed by value and therefore belongs to the coroutine.
  setLocalContactStore([&stored](LocalContact c) -> rt::Task<bool> {
    stored.push_back(std::move(c));
    co_return true;
  });
  // Google reports it starred; there is no extension yet.
  Contact google(GoogleContact::fromPerson(kPerson));
  EXPECT_TRUE(google.isStarred());
  auto starring = google.starUnstar();
  EXPECT_TRUE(starring.result());
  ASSERT_EQ(stored.size(), 1u);
  // The toggle starts from what Google reports, starred, and stores the opposite in a new
  // extension. From then on the extension's flag wins, although the Google record itself still
  // lists the starred group.
  EXPECT_EQ(stored[0].starred, false);
  EXPECT_EQ(stored[0].extensionOf, ContactType::google);
  // Type and id together tie the extension to its directory record.
  EXPECT_EQ(stored[0].extensionOfId, "people/c123");
  EXPECT_FALSE(google.isStarred());

  Contact person(local("Ann", "1"));
  EXPECT_FALSE(person.isStarred());
  auto again = person.starUnstar();
  EXPECT_TRUE(again.result());
  EXPECT_TRUE(person.isStarred());
  // A local contact is stored as itself and not as an extension of something, so extensionOf stays
  // empty.
  EXPECT_FALSE(stored.back().extensionOf);

  // An LDAP contact gets a fresh extension naming it.
  Contact ldap(ldapEntry({attr("cn", "X")}));
  // The reference points to the extension the contact holds. The address comparison below shows
  // that a second call returns that same object instead of creating another.
  LocalContact& ext = ldap.createExtensionOrSelf();
  EXPECT_EQ(ext.extensionOf, ContactType::ldap);
  EXPECT_EQ(ext.extensionOfId, "cn=Doe\\, Jane,ou=people,dc=example,dc=com");
  EXPECT_EQ(ext.starred, false);
  EXPECT_EQ(&ldap.createExtensionOrSelf(), &ext);

  // Without a store the flag is not stored.
  setLocalContactStore({});
  // The task still completes, with false as its result, so callers learn of it from the result and
  // not from an exception.
  auto unstored = ldap.starUnstar();
  EXPECT_FALSE(unstored.result());
}

TEST_F(ContactTest, LocalPicturesComeFirst) {
  LocalContact pictured = local("P", "1");
  // The path of the local picture is handed on as it is; the test needs no file there.
  pictured.imagePath = "/cache/contact_img/u1";
  Contact ldap(ldapEntry({{"jpegPhoto", {BerValue{0x04, "JPEG"}}}}), pictured);
  auto sources = ldap.avatarSources();
  // The picture from the directory is not replaced by the local one but stays behind it, so it is
  // still there to fall back on.
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].kind, AvatarSource::Kind::localPicture);
  EXPECT_EQ(sources[0].imagePath, "/cache/contact_img/u1");
  EXPECT_EQ(sources[1].kind, AvatarSource::Kind::bytes);
  EXPECT_FALSE(Contact(local("No", "1")).hasPhoto());
  EXPECT_TRUE(Contact(local("No", "1")).avatarSources().empty());
}

TEST_F(ContactTest, HostileRecords) {
  // The contact itself lists even a number of this length; leaving out oversized values is the
  // work of the bound functions in WhatOneEntryHoldsIsBounded.
  std::string huge(10000, '9');
  // The length of 3 is given because the name begins with a zero byte and would otherwise be an
  // empty string.
  Contact ldap(ldapEntry({attr("telephoneNumber", huge), attr("displayName", std::string("\0\x01\x02", 3))}));
  auto numbers = ldap.phoneNumbers();
  ASSERT_EQ(numbers.size(), 1u);
  // Fails only if the number can be messaged and also has a first analyzed form; either one alone
  // passes.
  EXPECT_FALSE(numbers[0]->canMessage() && numbers[0]->analyzedNumber().first());
  EXPECT_NO_THROW(ldap.getTheName());
  // Each field has a wrong JSON type somewhere: a string for a list, a number for an object or for
  // a text. Such items are skipped one by one without an exception, and a photo without a url is
  // no photo.
  Json odd = Json::parse(R"({"names": "x", "organizations": [1, {"name": 2}], "phoneNumbers": [{"value": 5}, "x"],
                             "photos": [{}], "memberships": [1, {"contactGroupMembership": 3}]})");
  Contact google(GoogleContact::fromPerson(odd));
  EXPECT_FALSE(google.getTheName());
  EXPECT_TRUE(google.phoneNumbers().empty());
  EXPECT_FALSE(google.hasPhoto());
  EXPECT_FALSE(google.isStarred());
  // XML that cannot be parsed gives an empty list, just as an empty answer does.
  EXPECT_TRUE(EwsContact::listFromXml("<not xml", "", "").empty());
  EXPECT_TRUE(EwsContact::listFromXml("", "", "").empty());
  // The elements are found without a namespace as well. An Entry without a Key still gives a
  // number, with type other and no label.
  auto noIdOnly = EwsContact::listFromXml("<Contact><PhoneNumbers><Entry>1</Entry></PhoneNumbers></Contact>", "", "");
  ASSERT_EQ(noIdOnly.size(), 1u);
  Contact ews(noIdOnly[0]);
  EXPECT_FALSE(ews.identifier());
  EXPECT_EQ(listed(ews.phoneNumbers()), (std::vector<Listed>{{"1", PhoneNumberType::other, std::nullopt}}));
  EXPECT_FALSE(ews.avatarRequestHeader());
  // Only strings are taken as numbers; a number, null or an object in their place is passed over.
  Contact graph(OutlookContact{Json::parse(R"({"homePhones": [1, null], "mobilePhone": {}})"), nullptr});
  EXPECT_TRUE(graph.phoneNumbers().empty());
}

// What one directory entry may hold, for every directory's record: an
// entry with an id or a name beyond its bound is no contact and is left
// out; a number, an address or a photo beyond its bound, and values past
// the count, are left out of their entry; fields no contact reads are not
// kept (a record of 15 KB notes keeps its few hundred bytes).
TEST_F(ContactTest, WhatOneEntryHoldsIsBounded) {
  // One byte above the bound is the shortest length that has to be refused. The same goes for the
  // number and the id below.
  const std::string longName(kMaxEntryNameBytes + 1, 'n');
  const std::string longNumber(kMaxEntryNumberBytes + 1, '5');
  const std::string longId(kMaxEntryIdBytes + 1, 'i');
  // Far above the 2000 bytes allowed at the end of each case, so a record that kept its notes
  // would fail there.
  const std::string notes(15000, 'x');
  // Wrapped in SourceRecord so that entries of different directories fit into one table.
  auto ldap = [](std::string dn, std::vector<LdapAttribute> attributes) {
    return SourceRecord(LdapEntry{std::move(dn), std::move(attributes), {}});
  };
  // The values are "0531 0", "0531 1" and so on, all distinct and short, so only their count can
  // exceed a bound: kMaxEntryValues + 6 of them leave 6 out.
  auto manyNumbers = [](std::size_t count) {
    LdapAttribute numbers{"telephoneNumber", {}};
    for (std::size_t i = 0; i < count; i++) numbers.values.push_back(BerValue{0x04, "0531 " + std::to_string(i)});
    return numbers;
  };
  auto google = [](Json person) { return SourceRecord(GoogleContact{std::move(person), std::nullopt}); };
  auto graph = [](Json contact) { return SourceRecord(OutlookContact{std::move(contact), nullptr}); };
  // Exchange has no rows in the table because its bounds are applied while the XML is read; there
  // is no record to bound afterwards.
  auto ews = [](const std::string& inner) {
    return EwsContact::listFromXml("<t:Contact xmlns:t=\"http://schemas.microsoft.com/exchange/services/2006/types\">"
                                   "<t:ItemId Id=\"e1\"/>" + inner + "</t:Contact>",
                                   "", "");
  };
  // For an entry that is not kept, valuesLeftOut is 0, as it counts as one entry left out and not
  // by its values. Its numbers column is not looked at.
  struct Case {
    const char* what;
    SourceRecord record;
    bool kept;
    std::size_t valuesLeftOut;
    std::size_t numbers;  // of the contact kept
  } cases[] = {
      {"LDAP: an ordinary entry, a field not read left out",
       ldap("cn=Ann", {attr("cn", "Ann"), attr("telephoneNumber", "0531 1"), attr("description", notes)}), true, 0, 1},
      {"LDAP: a name beyond its bound", ldap("cn=Ann", {attr("cn", longName), attr("telephoneNumber", "0531 1")}),
       false, 0, 0},
      {"LDAP: a company beyond its bound", ldap("cn=Ann", {attr("cn", "Ann"), attr("company", longName)}), false, 0, 0},
      {"LDAP: an id beyond its bound", ldap(longId, {attr("cn", "Ann")}), false, 0, 0},
      {"LDAP: a number beyond its bound",
       ldap("cn=Ann", {attr("cn", "Ann"), attr("telephoneNumber", longNumber), attr("mobile", "0171 1")}), true, 1, 1},
      {"LDAP: a photo beyond its bound",
       ldap("cn=Ann", {attr("cn", "Ann"), attr("jpegPhoto", std::string(kMaxEntryPhotoBytes + 1, 'p'))}), true, 1, 0},
      {"LDAP: more numbers than a field holds", ldap("cn=Ann", {attr("cn", "Ann"), manyNumbers(kMaxEntryValues + 6)}),
       true, 6, 1},  // an LDAP contact calls the first value of a number attribute
      {"Google: an ordinary person, fields not read left out",
       google({{"resourceName", "people/1"}, {"names", {{{"displayName", "Ann"}}}}, {"biographies", {{{"value", notes}}}},
               {"phoneNumbers", {{{"value", "0531 1"}, {"type", "work"}, {"metadata", {{"notes", notes}}}}}}}),
       true, 0, 1},
      {"Google: a name beyond its bound", google({{"resourceName", "people/1"}, {"names", {{{"givenName", longName}}}}}),
       false, 0, 0},
      {"Google: a company beyond its bound",
       google({{"resourceName", "people/1"}, {"organizations", {{{"name", longName}}}}}), false, 0, 0},
      {"Google: a number beyond its bound",
       google({{"resourceName", "people/1"}, {"names", {{{"displayName", "Ann"}}}},
               {"phoneNumbers", {{{"value", longNumber}}, {{"value", "0531 1"}}}}}),
       true, 1, 1},
      {"Graph: an ordinary contact, fields not read left out",
       graph({{"id", "c1"}, {"displayName", "Ann"}, {"personalNotes", notes}, {"businessPhones", {"0531 1"}}}), true, 0,
       1},
      {"Graph: a name beyond its bound", graph({{"id", "c1"}, {"surname", longName}}), false, 0, 0},
      {"Graph: an id beyond its bound", graph({{"id", longId}, {"displayName", "Ann"}}), false, 0, 0},
      {"Graph: a number beyond its bound", graph({{"id", "c1"}, {"displayName", "Ann"}, {"mobilePhone", longNumber}}),
       true, 1, 0},
  };
  // Not const, because the bound functions trim the record in place and it is moved into a contact
  // afterwards.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // New for every case, so the counts belong to that case alone.
    EntryBounds bounds;
    // Picks the bound function by the type the variant holds. The final false is for the kinds of
    // record that have no row in the table.
    bool kept = std::visit(
        [&bounds](auto& record) {
          using T = std::decay_t<decltype(record)>;
          if constexpr (std::is_same_v<T, LdapEntry>) return boundLdapEntry(record, bounds);
          if constexpr (std::is_same_v<T, GoogleContact>) return boundGooglePerson(record.person, bounds);
          if constexpr (std::is_same_v<T, OutlookContact>) return boundGraphContact(record.json, bounds);
          return false;
        },
        c.record);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(bounds.entriesLeftOut, c.kept ? 0u : 1u);
    EXPECT_EQ(bounds.valuesLeftOut, c.valuesLeftOut);
    // An entry that was refused must not become a contact, so the checks below are for kept
    // entries only.
    if (!kept) continue;
    // LDAP adds up the bytes of its values, without the attribute names; Google and Graph take the
    // length of the JSON text. This measures the trimmed record itself, as a contact would not
    // show fields it never reads.
    const std::size_t size = std::visit(
        [](const auto& record) -> std::size_t {
          using T = std::decay_t<decltype(record)>;
          if constexpr (std::is_same_v<T, LdapEntry>) {
            std::size_t bytes = 0;
            for (const auto& a : record.attributes) {
              for (const auto& v : a.values) bytes += v.contents.size();
            }
            return bytes;
          }
          if constexpr (std::is_same_v<T, GoogleContact>) return record.person.dump().size();
          if constexpr (std::is_same_v<T, OutlookContact>) return record.json.dump().size();
          return 0;
        },
        c.record);
    EXPECT_LT(size, 2000u);
    // Moves the record out of the case, so this has to come after the size has been measured.
    Contact contact = std::visit([](auto record) { return Contact(std::move(record)); }, std::move(c.record));
    EXPECT_EQ(contact.phoneNumbers().size(), c.numbers);
  }
  // Exchange's reader bounds each Contact into a document of its own.
  auto ordinary = ews("<t:DisplayName>Ann</t:DisplayName><t:Notes>" + notes + "</t:Notes><t:PhoneNumbers>"
                      "<t:Entry Key=\"BusinessPhone\">0531 1</t:Entry><t:Entry Key=\"MobilePhone\">" + longNumber +
                      "</t:Entry></t:PhoneNumbers>");
  ASSERT_EQ(ordinary.size(), 1u);
  EXPECT_EQ(ordinary[0].itemId, "e1");
  // The notes alone had 15000 bytes, so the document kept for this contact can hold neither them
  // nor a copy of the whole answer.
  EXPECT_LT(ordinary[0].toXml().size(), 1000u);
  // Only the overlong mobile number is gone; the contact and its other number remain.
  EXPECT_EQ(listed(Contact(ordinary[0]).phoneNumbers()), (std::vector<Listed>{{"0531 1", PhoneNumberType::work, std::nullopt}}));
  EXPECT_TRUE(ews("<t:Surname>" + longName + "</t:Surname>").empty());
  EntryBounds leftOut;
  // The last argument collects what was left out, which an empty list alone would not tell: here
  // the one contact was read and refused for its id.
  EXPECT_TRUE(EwsContact::listFromXml("<Contact><ItemId Id=\"" + longId + "\"/></Contact>", "", "", 1, &leftOut).empty());
  EXPECT_EQ(leftOut.entriesLeftOut, 1u);
}

}  // namespace
