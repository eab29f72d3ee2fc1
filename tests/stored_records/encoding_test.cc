// The stored form of the application's records and enumerations, byte for
// byte, and how records written by other versions read back.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "config/call_data.h"
#include "config/contacts_account.h"
#include "config/general_settings.h"
#include "config/identity.h"
#include "config/legacy_records.h"
#include "config/local_contact.h"
#include "config/message_data.h"
#include "config/messaging.h"
#include "config/pending_message.h"
#include "config/provisioning_section.h"
#include "config/pui_settings.h"
#include "config/sound.h"
#include "config/stored_adapters.h"
#include "config/sync_contacts.h"
#include "config/telephony.h"
#include "config/zelvat_registrar.h"
#include "zelvat_ce/isolate/channel_protocol.h"

namespace {

using Bytes = std::vector<uint8_t>;
using zelvat::Value;

// Builds the registry on first use and keeps it for the whole run. The adapters go in once,
// because a second registerAdapters() on the same registry throws. Both encode() and decode() go
// through it, so a byte difference can't come from differing adapters.
zelvat::TypeRegistryImpl& registry() {
  static zelvat::TypeRegistryImpl r = [] {
    zelvat::TypeRegistryImpl reg;
    reg.registerDefaultAdapters();
    IsolatedZelvatRegistrar::registerAdapters(reg);
    return reg;
  }();
  return r;
}

// Turns the record or enumeration into a Value and writes it with its type id in front, so the
// first byte of the result names the type, such as 62 for Messaging.
template <class T>
Bytes encode(const T& v) {
  return zelvat::encodeValue(toStoredValue(v), registry());
}

// Reads the bytes back as T. A null result becomes an exception, so the tests can use the returned
// object without a check of their own; errors of the reader itself pass through unchanged, which
// the EXPECT_THROW lines rely on.
template <class T>
T decode(const Bytes& bytes) {
  auto v = fromStoredValue<T>(zelvat::decodeValue(bytes, registry()));
  if (!v) throw std::runtime_error("decoded null");
  return *v;
}

// Joins the parts in order, so an expected record can mix literal bytes with computed ones such as
// doubleBytes().
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// One stored field: its number, then the value through the generic writer.
Bytes fieldOf(int number, const Value& v) { return cat({{static_cast<uint8_t>(number)}, zelvat::encodeValue(v, registry())}); }
// Copies the double as it lies in memory, in the host's byte order. The expected bytes match the
// stored form only where the two orders agree.
Bytes doubleBytes(double d) {
  Bytes b(8);
  std::memcpy(b.data(), &d, 8);
  return b;
}
// Wraps a nested record or enumeration as a Value for fieldOf(), which then writes it with its own
// type id: field 1 holding Direction::pickup becomes 1, 37, 2.
template <class T>
Value obj(const T& v) {
  return toStoredValue(v);
}

// ---- byte-for-byte examples -------------------------------------------------

TEST(StoredEncoding, ExamplesByteForByte) {
  // Reads as type id 62, one field, field number 0, the tag 3 for a boolean, and 1 for true.
  Messaging messaging;
  messaging.sendTypingIndication = true;
  EXPECT_EQ(encode(messaging), (Bytes{62, 1, 0, 3, 1}));

  // An enumeration has no field count: its type id is followed by one byte, the position of the
  // value.
  EXPECT_EQ(encode(Direction::pickup), (Bytes{37, 2}));

  // A record inside which both kinds of value occur: type id 65, two fields, field 0 with
  // enumeration 64 at position 2, then field 1 with the tag 1 and eight bytes. The interval 300 is
  // thus stored as a double, although it is a whole number.
  RetryObject retry;
  retry.type = RetryType::linear;
  retry.interval = 300;
  EXPECT_EQ(encode(retry), cat({{65, 2, 0, 64, 2, 1, 1}, doubleBytes(300)}));

  // Defaults are written too, not left out: Parameter stores its field 1 as an InputType at
  // position 0. In the FKey line below, the closing 0 is instead the tag of a null value.
  EXPECT_EQ(encode(Parameter()), (Bytes{47, 1, 1, 46, 0}));
  EXPECT_EQ(encode(InputType()), (Bytes{46, 0}));
  EXPECT_EQ(encode(FKey()), (Bytes{45, 1, 1, 0}));
  EXPECT_EQ(encode(SipStatus(486, std::nullopt)), cat({{61, 2, 0, 1}, doubleBytes(486), {1, 0}}));
}

// A null field still takes its two bytes and counts in the field count. Leaving it out would
// change the stored form, even though the reader copes with absent nullable fields.
TEST(StoredEncoding, NullFieldsAreWrittenAsNumberAndZero) {
  Identity identity;
  identity.username = "u";
  // Only nullable fields are cleared. The required ones, such as username and port, keep their
  // values, since a null there can't be read back.
  for (const auto& f : Identity::fields()) {
    if (f.nullable()) f.setNull(identity);
  }
  Bytes bytes = encode(identity);
  ASSERT_GE(bytes.size(), 2u);
  // The type id as stored is the registered id plus 32, so Identity, registered as 1, gives 33.
  // The 22 that follows counts fields 0 to 21, nulls included.
  EXPECT_EQ(bytes[0], 33);
  EXPECT_EQ(bytes[1], 22);
  // Fields 8 to 21 close the record, each the number and the byte 0.
  Bytes tail;
  // Fourteen fields of two bytes each, so the tail compared below is 28 bytes long.
  for (int n = 8; n <= 21; ++n) tail.insert(tail.end(), {static_cast<uint8_t>(n), 0});
  ASSERT_GE(bytes.size(), tail.size());
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), bytes.end() - static_cast<long>(tail.size())));
  // The first field is username (0), a text.
  EXPECT_EQ((Bytes(bytes.begin() + 2, bytes.begin() + 10)), (Bytes{0, 4, 1, 0, 0, 0, 'u', 1}));

  // The count stays 11 with lastStatus null. The 9 in the searched bytes is the number of the next
  // field, which shows that nothing follows the null's single 0.
  CallData call("sip:1@h", Direction::outgoing);
  call.lastStatus.reset();
  Bytes plain = encode(call);
  EXPECT_EQ(plain[1], 11);
  const Bytes nullStatus{8, 0, 9};  // field 8 null, then field 9
  EXPECT_NE(std::search(plain.begin(), plain.end(), nullStatus.begin(), nullStatus.end()), plain.end());
  call.lastStatus = SipStatus(200, "OK");
  Bytes withStatus = encode(call);
  // The expected bytes come from the generic writer, so this checks that a nested record is
  // written in place just as it would be on its own, with its type id 61 straight after the field
  // number.
  Bytes statusField = fieldOf(8, obj(SipStatus(200, "OK")));
  EXPECT_EQ(statusField[1], 61);
  EXPECT_NE(std::search(withStatus.begin(), withStatus.end(), statusField.begin(), statusField.end()), withStatus.end());

  PuiSettings ui;
  ui.visibleMenus.reset();
  Bytes uiBytes = encode(ui);
  EXPECT_EQ(uiBytes[0], 50);
  EXPECT_EQ(uiBytes[1], 14);  // number 2 is skipped
  const Bytes six{6, 0, 7};
  EXPECT_NE(std::search(uiBytes.begin(), uiBytes.end(), six.begin(), six.end()), uiBytes.end());
  // With a value present, the 0 after field number 6 gives way to the nested record's header: type
  // id 55 and 18 fields.
  ui.visibleMenus = VisibleMenus();
  Bytes withMenus = encode(ui);
  const Bytes sixMenus{6, 55, 18};
  EXPECT_NE(std::search(withMenus.begin(), withMenus.end(), sixMenus.begin(), sixMenus.end()), withMenus.end());
}

TEST(StoredEncoding, EnumerationBytes) {
  EXPECT_EQ(encode(CallRecordState::answeredElsewhere), (Bytes{38, 3}));
  EXPECT_EQ(encode(PhoneNumberType::suffix), (Bytes{51, 6}));
  EXPECT_EQ(encode(UseIp6::noPreference), (Bytes{63, 4}));
  EXPECT_EQ(encode(JitterBufferDiscardAlgorithm::progressive), (Bytes{68, 2}));
  EXPECT_EQ(encode(PendingMessageType::message), (Bytes{59, 1}));
  // Bytes that are no position read as the first value.
  EXPECT_EQ(decode<Direction>({37, 7}), Direction::incoming);
  // The last valid position here is 4, so 5 falls back to the value at position 0, which is
  // unknown. A bad byte therefore doesn't make the record around it unreadable.
  EXPECT_EQ(decode<CallRecordState>({38, 5}), CallRecordState::unknown);
  // An absent position byte is different from a wrong one: the input ends too early, and that is
  // an error.
  EXPECT_THROW(decode<Direction>({37}), zelvat::RangeError);
}

// Uses a registry of its own, since registering twice in the shared one would throw and disturb
// the other tests.
TEST(StoredEncoding, RegistrarRegistersAllTypesOnce) {
  auto names = IsolatedZelvatRegistrar::adapterNames();
  EXPECT_EQ(names.size(), 33u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  zelvat::TypeRegistryImpl fresh;
  IsolatedZelvatRegistrar::registerAdapters(fresh);
  // These ids are gaps in the numbering and must stay without an adapter. The lookup takes the
  // stored id, hence the 32 added: 0 is looked up as 32 and 10 as 42.
  for (int id : {0, 2, 3, 10}) EXPECT_EQ(fresh.findAdapterForTypeId(id + 32), nullptr);
  try {
    IsolatedZelvatRegistrar::registerAdapters(fresh);
    FAIL() << "a second registration must fail";
  } catch (const zelvat::ZelvatError& e) {
    // The message gives the id before the shift by 32. Id 4 is CallData, stored as 36, the type at
    // which the second registration stops.
    EXPECT_EQ(e.message(), "There is already a TypeAdapter for typeId 4.");
  }
}

// ---- records written by other versions ---------------------------------------

// A record of type id `stored` with the given fields.
Bytes record(uint8_t stored, std::initializer_list<Bytes> fields) {
  // The count byte is the number of parts, so each part must be exactly one field. Joining two
  // fields into one part would make the count too small.
  Bytes out{stored, static_cast<uint8_t>(fields.size())};
  for (const auto& f : fields) out.insert(out.end(), f.begin(), f.end());
  return out;
}

// Builds an Identity that ends at field 7, with or without the required port. Without it the count
// is 7 and reading fails, which failingCases() uses.
Bytes identityFields0to7(bool withPort) {
  Bytes out;
  std::vector<Bytes> fields{fieldOf(0, Value("alice")), fieldOf(1, Value("pw")),  fieldOf(2, Value("pbx")),
                            fieldOf(3, Value("Alice")), fieldOf(5, Value(true)),  fieldOf(6, Value("")),
                            fieldOf(7, Value(""))};
  // The port goes in last, after field 7, so this also shows that fields are matched by number and
  // not by position. The value 5070.7 reads back as 5070.
  if (withPort) fields.push_back(fieldOf(4, Value(5070.7)));  // any number; its integer part
  out.push_back(33);
  out.push_back(static_cast<uint8_t>(fields.size()));
  for (const auto& f : fields) out.insert(out.end(), f.begin(), f.end());
  return out;
}

// An absent nullable field reads as null, not as the default a new object holds, so a caller can
// tell "never stored" from "stored". Some fields have a fixed fallback instead, as the calls and
// messages below show.
TEST(StoredEncoding, OlderShorterRecordsReadWithTheRestNull) {
  Identity old = decode<Identity>(identityFields0to7(true));
  EXPECT_EQ(old.username, "alice");
  EXPECT_EQ(old.port, 5070);
  EXPECT_FALSE(old.vmb);
  EXPECT_FALSE(old.stunServer);
  EXPECT_FALSE(old.subscriptionHandling);  // null, not the default policy
  EXPECT_FALSE(old.useStun);
  // Defaults for absent fields are filled in by this separate step, not by decoding; before it,
  // subscriptionHandling is still null.
  old.completeAbsentFields();
  EXPECT_TRUE(old.subscriptionHandling);

  Sound sound = decode<Sound>(record(52, {fieldOf(0, Value("mic")), fieldOf(1, Value("spk")),
                                           fieldOf(6, obj(JitterBufferDiscardAlgorithm::progressive))}));
  EXPECT_FALSE(sound.jitterBufferInit);  // null, not 40
  EXPECT_EQ(sound.jitterBufferDiscard, JitterBufferDiscardAlgorithm::progressive);

  // Zero fields is a valid record when every field is nullable.
  VisibleMenus menus = decode<VisibleMenus>({55, 0});
  for (const auto& f : VisibleMenus::fields()) EXPECT_TRUE(f.isNull(menus)) << f.name();

  // Fields 0 to 4 are the least a call needs, as the case without a duration shows. The later
  // flags isNew and hidden read as false when absent.
  CallData call = decode<CallData>(record(36, {fieldOf(0, Value("sip:9@pbx")), fieldOf(1, obj(Direction::pickup)),
                                              fieldOf(2, obj(CallRecordState::missed)), fieldOf(3, Value(1000)),
                                              fieldOf(4, Value(0))}));
  EXPECT_EQ(call.direction, Direction::pickup);
  EXPECT_FALSE(call.isNew);
  EXPECT_FALSE(call.hidden);

  // Field 1, the direction, is left out here and reads as outgoing. That is not the fallback for
  // an invalid position, which is incoming. The second record stores pickup, and the stored value
  // wins.
  MessageData message = decode<MessageData>(record(
      39, {fieldOf(0, Value("sip:7@pbx")), fieldOf(2, Value("hi")), fieldOf(3, Value(5)), fieldOf(4, Value(false))}));
  EXPECT_EQ(message.direction, Direction::outgoing);
  EXPECT_FALSE(message.parts);
  MessageData picked = decode<MessageData>(record(39, {fieldOf(0, Value("sip:7@pbx")), fieldOf(1, obj(Direction::pickup)),
                                                       fieldOf(2, Value("hi")), fieldOf(3, Value(5)),
                                                       fieldOf(4, Value(false))}));
  EXPECT_EQ(picked.direction, Direction::pickup);

  // Only the state is stored. An absent incoming flag reads as true, while the other absent fields
  // checked here stay null.
  PendingMessage pending = decode<PendingMessage>(record(60, {fieldOf(8, obj(PendingMessageState::arrived))}));
  EXPECT_EQ(pending.incoming, true);
  EXPECT_EQ(pending.state, PendingMessageState::arrived);
  EXPECT_FALSE(pending.uuid);
  EXPECT_FALSE(pending.type);
  EXPECT_FALSE(pending.muted);
}

TEST(StoredEncoding, UnknownNumbersAndRepeatsAndNewIdentifiers) {
  // Number 2 of PuiSettings and 30 of Telephony are read and dropped.
  Bytes ui = record(50, {fieldOf(0, Value(false)), fieldOf(1, Value(true)), fieldOf(2, Value("dropped")),
                         fieldOf(3, Value::boolList({true})), fieldOf(4, Value::boolList({false, false}))});
  PuiSettings settings = decode<PuiSettings>(ui);
  // The stored list for FwdExtList has the single entry true. Entry 0 takes it, and entry 1,
  // beyond the end of the stored list, reads as false.
  EXPECT_FALSE(settings.showQuickAccessDnd);
  EXPECT_TRUE(settings.showQuickAccessFwdExtList[0]);
  EXPECT_FALSE(settings.showQuickAccessFwdExtList[1]);
  EXPECT_FALSE(settings.showQuickAccessVmb);

  Telephony telephony = decode<Telephony>(record(54, {fieldOf(0, Value(true)), fieldOf(30, Value(1))}));
  EXPECT_TRUE(telephony.signalCallWaiting);
  // An unknown field number can be dropped only after its value has been read. Type id 200 has no
  // adapter, so the reader can't tell where the value ends and must fail.
  Bytes unknownType = record(54, {fieldOf(0, Value(true)), {30, 200, 1}});
  EXPECT_THROW(decode<Telephony>(unknownType), zelvat::ZelvatError);

  // Field 0 occurs twice, first true and then false; the later one wins.
  Telephony twice = decode<Telephony>(record(54, {fieldOf(0, Value(true)), fieldOf(0, Value(false))}));
  EXPECT_FALSE(twice.signalCallWaiting);

  // Matches a time-based UUID: the third group must start with the version digit 1.
  const std::regex v1("[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}");
  Bytes account = record(41, {fieldOf(0, Value()), fieldOf(1, obj(ContactsAccountType::ldap)),
                              fieldOf(2, Value("dir")), fieldOf(3, Value::map({{Value("host"), Value("ldap")}}))});
  ContactsAccount acc = decode<ContactsAccount>(account);
  EXPECT_TRUE(std::regex_match(acc.uuid, v1)) << acc.uuid;
  EXPECT_EQ(*acc.properties.find("host"), "ldap");

  Bytes contact = record(49, {fieldOf(0, Value()), fieldOf(1, Value("Bob")), fieldOf(2, Value("12")),
                              fieldOf(6, Value(false)), fieldOf(7, Value(true)), fieldOf(16, Value::list({}))});
  // The stored uuid is null, so each read makes up a new one, and the same bytes give two
  // different contacts. Until such a record is written back, its identifier isn't stable.
  LocalContact first = decode<LocalContact>(contact);
  LocalContact second = decode<LocalContact>(contact);
  EXPECT_TRUE(std::regex_match(first.uuid, v1));
  EXPECT_NE(first.uuid, second.uuid);
  // An empty list and a null one are kept apart: field 16 holding an empty list reads as present
  // but empty, and the null in nullNumbers below reads as no list.
  ASSERT_TRUE(first.additionalNumbers);
  EXPECT_TRUE(first.additionalNumbers->empty());
  EXPECT_FALSE(first.phoneNumberType);  // null, although a new contact holds other
  Bytes nullNumbers = record(49, {fieldOf(1, Value("Bob")), fieldOf(2, Value("12")), fieldOf(6, Value(false)),
                                  fieldOf(7, Value(true)), fieldOf(16, Value())});
  EXPECT_FALSE(decode<LocalContact>(nullNumbers).additionalNumbers);
}

struct FailingCase {
  const char* name;
  Bytes bytes;
  const char* message;  // part of the error text
};

// Each case is a complete record with one fault: a required field absent or null, or a value of
// the wrong type.
class MissingRequiredField : public ::testing::TestWithParam<FailingCase> {};

// Decodes without fromStoredValue(), so the error has to come from reading the record itself. Only
// StoredTypeError is caught; another exception type fails the test.
TEST_P(MissingRequiredField, FailsWithAClearError) {
  const auto& c = GetParam();
  try {
    (void)zelvat::decodeValue(c.bytes, registry());
    FAIL() << "read should fail";
  } catch (const StoredTypeError& e) {
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
  }
}

// The messages name the record or field and what was wrong with it. Cases that expect "is missing"
// and "is null" keep an absent field distinct from a stored null.
std::vector<FailingCase> failingCases() {
  return {
        FailingCase{"identity_without_port", identityFields0to7(false), "Identity: field 4 (port) must hold a value but is missing"},
        FailingCase{"provisioning_without_rememberMe",
                    record(43, {fieldOf(0, Value("u")), fieldOf(1, Value("p"))}),
                    "Provisioning: field 2 (rememberMe) must hold a value but is missing"},
        FailingCase{"sync_contacts_without_list", record(66, {fieldOf(0, Value("acc"))}),
                    "SyncContacts: field 1 (contactStr) must hold a value"},
        FailingCase{"call_without_duration",
                    record(36, {fieldOf(0, Value("sip:1@h")), fieldOf(1, obj(Direction::incoming)),
                                fieldOf(2, obj(CallRecordState::missed)), fieldOf(3, Value(1))}),
                    "CallData: field 4 (duration) must hold a value but is missing"},
        FailingCase{"pending_without_state", record(60, {fieldOf(6, Value(false))}),
                    "PendingMessage: field 8 (state) must hold a value but is missing"},
        FailingCase{"null_in_required_field",
                    record(43, {fieldOf(0, Value()), fieldOf(1, Value("p")), fieldOf(2, Value(true))}),
                    "field 0 (username) must hold a value but is null"},
        FailingCase{"text_where_a_bool_belongs", record(62, {fieldOf(0, Value("yes"))}),
                    "Messaging: field sendTypingIndication wants a boolean, got String"},
        FailingCase{"record_where_an_enumeration_belongs",
                    record(36, {fieldOf(0, Value("sip:1@h")), fieldOf(1, obj(SipStatus())), fieldOf(2, obj(CallRecordState::missed)),
                                fieldOf(3, Value(1)), fieldOf(4, Value(1))}),
                    "field direction wants Direction, got SipStatus"}};
}

// The case name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores, or GoogleTest rejects it.
INSTANTIATE_TEST_SUITE_P(Records, MissingRequiredField, ::testing::ValuesIn(failingCases()),
    [](const auto& info) { return std::string(info.param.name); });

// ---- every record type reads back what was written ---------------------------

template <class T>
void expectRoundTrip(const T& value) {
  // Checks twice: the value read back must equal the original, and writing it again must give the
  // same bytes. The second check makes sure that a record read and saved unchanged keeps its
  // stored form.
  Bytes bytes = encode(value);
  T back = decode<T>(bytes);
  EXPECT_TRUE(StoredValue<T>(value).equals(StoredValue<T>(back))) << StoredType<T>::name;
  EXPECT_EQ(encode(back), bytes) << StoredType<T>::name;
}

TEST(StoredEncoding, EveryRecordTypeRoundTrips) {
  Identity identity;
  identity.username = "alice";
  identity.password = "s3cret";
  identity.port = 5061;
  identity.dtmfMethod = DtmfMethod::sipInfo;
  identity.useIp6 = UseIp6::v6Only;
  identity.registrationHandling = RetryObject();
  identity.registrationHandling->type = RetryType::quadratic;
  expectRoundTrip(identity);

  PuiSettings ui;
  // Entry 19 differs from the other entries' default, so a list cut short or shifted while reading
  // would show.
  ui.showQuickAccessGroupList[19] = false;
  ui.collapsedContactSections = OrderedMap<bool>{{"ldap", true}, {"local", false}};
  // A null inside a nested record, as opposed to the nested record itself being null.
  ui.visibleMenus->help = std::nullopt;
  ui.lastDialscreenTab = 2;
  expectRoundTrip(ui);

  Provisioning prov;
  prov.username = "p";
  prov.rememberMe = true;
  expectRoundTrip(prov);
  Sound sound;
  // Null must survive the round trip and not turn back into the default of 40.
  sound.jitterBufferInit = std::nullopt;
  expectRoundTrip(sound);
  expectRoundTrip(Telephony());
  expectRoundTrip(Messaging());
  GeneralSettings general;
  general.sortContactsBy = "lastname";
  expectRoundTrip(general);
  // The uuid is set because a null one would be replaced by a new one on reading, and the two
  // accounts would then differ.
  ContactsAccount account("fixed-uuid");
  account.type = ContactsAccountType::outlook;
  account.properties.set("token", "t");
  expectRoundTrip(account);
  SyncContacts sync;
  sync.accid = "a";
  sync.contactStr = {"{}", "[]"};
  expectRoundTrip(sync);

  CallData call("\"Bob\" <sip:bob@pbx>", Direction::incoming);
  call.state = CallRecordState::answeredElsewhere;
  call.duration = 12345;
  call.viaText = "<sip:via@pbx>";
  call.lastStatus = SipStatus(486, "Busy Here");
  call.terminatedLocally = true;
  expectRoundTrip(call);

  MessageData message(pj::SipUri("sip:7@pbx"), Direction::incoming);
  message.text = "hello";
  // Key 1 is left out on purpose of the example: the keys 0 and 2 must come back as they are, not
  // renumbered as in a list.
  message.parts = std::map<std::int64_t, std::string>{{0, "a"}, {2, "c"}};
  message.isNewToUser = true;
  expectRoundTrip(message);

  PendingMessage pending;
  pending.uuid = "u";
  pending.type = PendingMessageType::invite;
  pending.action = PendingMessageAction::decline;
  pending.state = PendingMessageState::done;
  expectRoundTrip(pending);

  LocalContact contact("c1");
  contact.name = "Door";
  contact.number = "**12";
  contact.extensionOf = ContactType::ldap;
  contact.phoneNumberType = PhoneNumberType::door;
  LabeledPhoneNumber extra;
  extra.number = "99";
  extra.type = PhoneNumberType::suffix;
  // The second entry is a default object, so a list element without its own values has to survive
  // as well.
  contact.additionalNumbers = std::vector<LabeledPhoneNumber>{extra, LabeledPhoneNumber()};
  expectRoundTrip(contact);

  Template tmpl;
  tmpl.parameters = OrderedMap<Parameter>{{"p", Parameter()}};
  expectRoundTrip(tmpl);
  // Covers the filled form of the field that ExamplesByteForByte writes as null.
  FKey key;
  key.values = OrderedMap<std::string>{{"k", "v"}};
  expectRoundTrip(key);
}

}  // namespace
