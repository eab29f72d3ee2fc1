// Answers of the directories as their readers take them: the first byte
// picks an Exchange (EWS) GetItem answer, a Google People page, a
// Microsoft Graph page (every field the contact model reads is read) or an
// LDAP answer as its BER framing is followed, in pieces of the sizes the
// input's next bytes give.
#include <algorithm>

#include "contacts/contact_sources.h"
#include "contacts/ldap_answer_framing.h"
#include "fuzz_common.h"
#include "helper/json_helper.h"

namespace {

void readEws(const std::string& text) {
  for (const contacts::EwsContact& contact : contacts::EwsContact::listFromXml(text, "https://ews.example/", "Basic x")) {
    for (const char* name : {"DisplayName", "GivenName", "Surname", "CompanyName", "ItemId"}) {
      (void)contact.getElement(name);
    }
    (void)contact.getChildTexts("EmailAddresses");
    (void)contact.getPhoneNumbers();
    (void)contact.toXml();
  }
}

// The records of a page's list `key`.
void readPage(const std::string& text, const char* key, bool google) {
  std::optional<Json> page = helper::decodeJson(text);
  if (!page || !page->is_object()) return;
  auto list = page->find(key);
  if (list == page->end() || !list->is_array()) return;
  for (const Json& record : *list) {
    if (google) {
      contacts::GoogleContact contact = contacts::GoogleContact::fromPerson(record);
      (void)contact.resourceName();
      (void)contact.nameField("displayName");
      (void)contact.companyName();
      (void)contact.firstPhotoUrl();
      (void)contact.getPhoneNumbers();
    } else {
      contacts::OutlookContact contact;
      if (record.is_object()) contact.json = record;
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text = fuzzText(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: readEws(text); break;
    case 1: readPage(text, "connections", true); break;
    case 2: readPage(text, "value", false); break;
    default: readLdap(data + 1, size - 1); break;
  }
  return 0;
}
