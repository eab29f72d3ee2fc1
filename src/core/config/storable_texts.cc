#include "config/storable_texts.h"

#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "config/local_contact.h"
#include "config/xml_document.h"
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

// Printable ASCII, tabs and line breaks: what nearly every text is, and
// what needs no mending.
bool plainText(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t' && c != '\n' && c != '\r') || byte > 0x7E) return false;
  }
  return true;
}

// Mends every text in `value`, looking at each value once (no recursion);
// true when one changed. `longest`: the length of the longest text.
bool mendTexts(Json& value, std::size_t& longest) {
  bool changed = false;
  std::vector<Json*> open{&value};
  while (!open.empty()) {
    Json* at = open.back();
    open.pop_back();
    if (at->is_structured()) {
      for (Json& item : *at) open.push_back(&item);
      continue;
    }
    if (!at->is_string()) continue;
    auto& text = at->get_ref<std::string&>();
    if (!plainText(text)) {
      std::string mended = settingsXmlText(text);
      if (mended != text) {
        text = std::move(mended);
        changed = true;
      }
    }
    longest = std::max(longest, text.size());
  }
  return changed;
}

// The kinds of field that hold no text of their own (map keys are checked
// when the file is written).
bool holdsNoText(FieldKind kind) {
  return kind == FieldKind::integer || kind == FieldKind::boolean || kind == FieldKind::enumeration ||
         kind == FieldKind::boolList || kind == FieldKind::boolMap;
}
}  // namespace

std::string settingsXmlText(std::string_view text) {
  // Most texts need no mending: one look, one copy (ids are looked up in
  // this form for every contact shown).
  if (plainText(text)) return std::string(text);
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

StorableNames storableNameList(const std::vector<std::string>& names) {
  Json kept = Json::array();
  std::size_t bytes = 2;  // the brackets
  for (const std::string& name : names) {
    std::string stored = settingsXmlText(name);
    const std::size_t cost = Json(stored).dump().size() + (kept.empty() ? 0 : 1);
    if (bytes + cost > kMaxStoredPropertyBytes) break;
    bytes += cost;
    kept.push_back(std::move(stored));
  }
  return {kept.dump(), names.size() - kept.size()};
}

void makeTextsStorable(FillFromMap& section, const std::string& where) {
  for (const FieldAccessor& field : section.getFieldAccessors()) {
    if (field.isNull() || holdsNoText(field.kind())) continue;
    Json value = field.get();
    std::size_t longest = 0;
    const bool changed = mendTexts(value, longest);
    if (longest > kMaxStoredPropertyBytes) {
      kLog.warning(where + ": field \"" + field.name() + "\" with a text of more than " +
                   std::to_string(kMaxStoredPropertyBytes) + " bytes left out of the settings");
      field.consume(field.name(), field.getDefault());
    } else if (changed) {
      field.consume(field.name(), value);
    }
  }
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
    makeTextsStorable(account, "account " + uuid);
  }
  return accounts;
}

bool storableExtension(const LocalContact& contact) {
  if (!contact.extensionOf || !contact.extensionOfId) return true;
  // The raw length bounds the work; mending and writing can only make it
  // longer (a CDATA text is split at each "]]>": 15 bytes for 3).
  const std::string& id = *contact.extensionOfId;
  if (id.size() > kMaxStoredDirectoryIdBytes) return false;
  const std::string stored = settingsXmlText(id);
  return stored.size() + xmlTextGrowth(stored) <= kMaxStoredDirectoryIdBytes;
}

LocalContactMap storableContacts(LocalContactMap contacts) {
  LocalContactMap kept;
  for (auto& [uuid, contact] : contacts) {
    // The directory contact stays as the directory has it.
    if (!storableExtension(contact)) {
      kLog.warning("contact " + uuid + ": the id of the directory contact it extends is longer than " +
                   std::to_string(kMaxStoredDirectoryIdBytes) + " bytes as written, not stored");
      continue;
    }
    makeTextsStorable(contact, "contact " + uuid);
    kept.set(uuid, std::move(contact));
  }
  return kept;
}
