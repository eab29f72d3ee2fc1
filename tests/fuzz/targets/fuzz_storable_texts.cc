// What the settings writer makes of any text a server or a caller chose:
// whatever the bytes, the text kept is one settings XML holds (and one it
// held already is kept as it was), a cut stays a prefix within its bound,
// and the settings written with it in every kind of place (a section's
// field, a local contact, a directory account's name, property and reason)
// are settings the next start reads back.
#include <glib.h>

#include "config/config.h"
#include "config/storable_texts.h"
#include "fuzz_common.h"
#include "provisioning/written_settings.h"

namespace {

// UTF-8 of characters XML 1.0 allows.
bool xmlText(const std::string& text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return false;
  for (const char* p = text.data(); p < text.data() + text.size(); p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    const bool allowed = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
                         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
    if (!allowed) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t bound = static_cast<std::size_t>(data[0]) * 8;
  const std::string text = fuzzText(data + 1, size - 1);

  const std::string kept = settingsXmlText(text);
  if (!xmlText(kept)) __builtin_trap();
  if (xmlText(text) && kept != text) __builtin_trap();
  const std::string cut = cutBetweenCharacters(kept, bound);
  if (cut.size() > bound || kept.compare(0, cut.size(), cut) != 0 || !xmlText(cut)) __builtin_trap();

  Config config;
  config.identity.displayName = text;
  makeTextsStorable(config.identity, "identity");
  LocalContact contact(std::string("c1"));
  contact.name = text;
  contact.extensionOfId = text;
  config.contacts = storableContacts(LocalContactMap{{"c1", contact}});
  ContactsAccount account(std::string("a1"));
  account.name = text;
  account.properties.set("errorMsg", text);
  account.properties.set("categories", text);
  config.contactsAccounts = storableAccounts(ContactsAccountMap{{"a1", account}});
  if (writtenSettingsRefusal(config)) __builtin_trap();
  return 0;
}
