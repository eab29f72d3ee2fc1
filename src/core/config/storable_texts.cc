#include "config/storable_texts.h"

#include <glib.h>

#include <cstdint>

#include "helper/string_utils.h"
#include "logging/logger.h"

namespace {
const logging::Logger kLog("ConfigTools");

// The characters XML 1.0 allows (its production "Char").
bool isXmlCharacter(gunichar c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
}  // namespace

std::string settingsXmlText(std::string_view text) {
  // GLib replaces malformed sequences and NUL bytes; what is left are whole
  // characters, looked at once each.
  const std::string valid = helper::StringUtils::validUtf8(text);
  std::string result;
  result.reserve(valid.size());
  const char* at = valid.data();
  const char* end = valid.data() + valid.size();
  while (at < end) {
    const char* next = g_utf8_next_char(at);
    if (next > end) next = end;
    if (isXmlCharacter(g_utf8_get_char(at))) {
      result.append(at, static_cast<std::size_t>(next - at));
    } else {
      result.append(kReplacement);
    }
    at = next;
  }
  return result;
}

std::string cutBetweenCharacters(std::string text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  std::size_t cut = maxBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // a whole character
  text.resize(cut);
  return text;
}

ContactsAccountMap storableAccounts(ContactsAccountMap accounts) {
  for (auto& [uuid, account] : accounts) {
    std::vector<std::string> tooLong;
    for (auto& [key, value] : account.properties) {
      value = settingsXmlText(value);
      if (key == ContactsAccount::kErrorMsgKey) {
        value = cutBetweenCharacters(std::move(value), kMaxStoredErrorBytes);
      } else if (value.size() > kMaxStoredPropertyBytes) {
        tooLong.push_back(key);
      }
    }
    for (const std::string& key : tooLong) {
      kLog.warning("account " + uuid + ": property \"" + key + "\" of more than " +
                   std::to_string(kMaxStoredPropertyBytes) + " bytes left out of the settings");
      account.properties.erase(key);
    }
  }
  return accounts;
}

