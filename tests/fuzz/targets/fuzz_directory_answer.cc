// Answers of the directories as their readers take them: the first byte
// picks an Exchange (EWS) GetItem answer, a Google People page or a
// Microsoft Graph page; every field the contact model reads is read.
#include "contacts/contact_sources.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text = fuzzText(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: readEws(text); break;
    case 1: readPage(text, "connections", true); break;
    default: readPage(text, "value", false); break;
  }
  return 0;
}
