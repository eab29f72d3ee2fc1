// Answers of the directories as their readers take them: the first byte
// picks an Exchange (EWS) GetItem answer, a Google People page, a
// Microsoft Graph page (each record bounded as a fetch bounds it, then
// every field the contact model reads is read), an LDAP answer as its BER
// framing is followed, in pieces of the sizes the input's next bytes give,
// or an LDAP entry (attributes and values cut from the input) as it is
// bounded. A record kept holds no text beyond the entry bounds.
#include <algorithm>

#include "contacts/contact_sources.h"
#include "contacts/directory_entry_bounds.h"
#include "contacts/ldap_answer_framing.h"
#include "fuzz_common.h"
#include "helper/json_helper.h"

namespace {

// Every text of a bounded record is within the largest bound (the id's).
void checkBounded(const Json& record) {
  std::vector<const Json*> open{&record};
  while (!open.empty()) {
    const Json* value = open.back();
    open.pop_back();
    if (value->is_string() && value->get_ref<const std::string&>().size() > contacts::kMaxEntryIdBytes) __builtin_trap();
    if (value->is_structured()) {
      if (value->size() > contacts::kMaxEntryValues + 16) __builtin_trap();
      for (const Json& inner : *value) open.push_back(&inner);
    }
  }
}

void readEws(const std::string& text) {
  contacts::EntryBounds bounds;
  for (const contacts::EwsContact& contact :
       contacts::EwsContact::listFromXml(text, "https://ews.example/", "Basic x", 100, &bounds)) {
    for (const char* name : {"DisplayName", "GivenName", "Surname", "CompanyName", "ItemId"}) {
      (void)contact.getElement(name);
    }
    (void)contact.getChildTexts("EmailAddresses");
    (void)contact.getPhoneNumbers();
    // One contact of its own: the bounded fields and their markup.
    if (contact.toXml().size() > 4 * contacts::kMaxEntryIdBytes + 2 * contacts::kMaxEntryValues * 1536 + 8192) {
      __builtin_trap();
    }
  }
}

// The records of a page's list `key`.
void readPage(const std::string& text, const char* key, bool google) {
  std::optional<Json> page = helper::decodeJson(text);
  if (!page || !page->is_object()) return;
  auto list = page->find(key);
  if (list == page->end() || !list->is_array()) return;
  contacts::EntryBounds bounds;
  for (Json record : *list) {
    if (google) {
      if (!contacts::boundGooglePerson(record, bounds)) continue;
      checkBounded(record);
      contacts::GoogleContact contact = contacts::GoogleContact::fromPerson(record);
      (void)contact.resourceName();
      (void)contact.nameField("displayName");
      (void)contact.companyName();
      (void)contact.firstPhotoUrl();
      (void)contact.getPhoneNumbers();
    } else {
      if (!record.is_object() || !contacts::boundGraphContact(record, bounds)) continue;
      checkBounded(record);
      contacts::OutlookContact contact;
      contact.json = record;
      (void)contact.id();
      (void)contact.field("displayName");
      (void)contact.getPhoneNumbers();
    }
  }
}

// Small bounds, so that inputs reach them. Read in pieces or whole, the
// answer is taken or refused alike (the bound told may differ: a piece
// beyond the answer's bound is refused before its messages are looked at).
void readLdap(const uint8_t* data, size_t size) {
  if (size < 2) return;
  const contacts::LdapLimits limits{.bytes = 2048, .messageBytes = 256};
  const std::size_t piece = data[0] % 16 + 1;
  const auto* bytes = data + 1;
  const std::size_t n = size - 1;
  contacts::LdapAnswerFraming whole(limits);
  const bool wholeTaken = whole.feed(bytes, n);
  contacts::LdapAnswerFraming pieces(limits);
  bool taken = true;
  for (std::size_t at = 0; at < n && taken; at += piece) taken = pieces.feed(bytes + at, std::min(piece, n - at));
  if (taken != wholeTaken || pieces.refusal().has_value() == taken) __builtin_trap();
  if (taken && pieces.betweenMessages() != whole.betweenMessages()) __builtin_trap();
  if (!taken && pieces.feed(bytes, 1)) __builtin_trap();  // refused for good
}

// An entry whose attributes are the input's lines ("name:value", a value a
// line; bytes of any kind), bounded; what is kept is within the bounds.
void boundLdap(const std::string& text) {
  contacts::LdapEntry entry;
  std::size_t at = text.find('\n');
  entry.dn = text.substr(0, at);
  while (at != std::string::npos) {
    const std::size_t next = text.find('\n', at + 1);
    const std::string line = text.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      if (entry.attributes.empty() || entry.attributes.back().name != name) entry.attributes.push_back({name, {}});
      // A short line stands for a long value: the bounds are met without megabytes of input.
      std::string value = line.substr(colon + 1);
      if (!value.empty() && value[0] == '*') value = std::string((value.size() << 12), value.size() > 1 ? value[1] : 'x');
      entry.attributes.back().values.push_back({contacts::BerValue::kOctetString, std::move(value)});
    }
    at = next;
  }
  contacts::EntryBounds bounds;
  if (!contacts::boundLdapEntry(entry, bounds)) return;
  if (entry.dn.size() > contacts::kMaxEntryIdBytes) __builtin_trap();
  for (const auto& attribute : entry.attributes) {
    if (attribute.values.size() > contacts::kMaxEntryValues) __builtin_trap();
    for (const auto& value : attribute.values) {
      if (value.contents.size() > contacts::kMaxEntryPhotoBytes) __builtin_trap();
    }
  }
  (void)entry.text("cn");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text = fuzzText(data + 1, size - 1);
  // The last sixteen values of the first byte pick the entry's bounds; the
  // others pick as they always did.
  switch (data[0] >= 0xf0 ? 4 : data[0] % 4) {
    case 0: readEws(text); break;
    case 1: readPage(text, "connections", true); break;
    case 2: readPage(text, "value", false); break;
    case 3: readLdap(data + 1, size - 1); break;
    default: boundLdap(text); break;
  }
  return 0;
}
