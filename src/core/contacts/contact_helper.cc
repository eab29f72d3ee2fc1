/*
 * Turns directory records into JSON texts that can be stored, and reads them back within the same
 * size bounds. On the way out, copyTexts makes the texts through contactToJsonString,
 * updatedCopies merges them into the copies of the other accounts, and storedCopies wraps the
 * result in the type-erased form of the section. On the way back, copyOf picks one account's texts
 * out of that form and readCopy passes each through contactFromJson. No state is kept between
 * calls; the EntryBounds tally is shared only by the texts of one readCopy.
 */
#include "contacts/contact_helper.h"

#include <glib.h>

#include <algorithm>
#include <set>

#include "contacts/directory_entry_bounds.h"
#include "helper/json_helper.h"
#include "logging/logger.h"

namespace contacts {
namespace {
const logging::Logger kLog("contactHelper");

constexpr const char* kBase64Values = "base64Values";

std::string base64(std::string_view bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out = text;
  g_free(text);
  return out;
}

std::string unbase64(const std::string& text) {
  gsize length = 0;
  guchar* bytes = g_base64_decode(text.c_str(), &length);
  // The length comes from the decoder, because decoded bytes may contain NUL and cannot be
  // measured as a C string.
  std::string out(reinterpret_cast<const char*>(bytes), length);
  g_free(bytes);
  return out;
}

// Tag, length (short or long form) and contents.
std::string berEncoding(const BerValue& value) {
  std::string out(1, static_cast<char>(value.tag));
  size_t length = value.contents.size();
  if (length < 0x80) {
    out += static_cast<char>(length);
  } else {
    // Long form: the first byte is 0x80 plus the number of length bytes, which follow with the
    // highest first. A length of 300 (0x12c) gives 0x82 0x01 0x2c, while 127 still fits the
    // single-byte form.
    std::string digits;
    for (size_t rest = length; rest > 0; rest >>= 8) digits.insert(digits.begin(), static_cast<char>(rest & 0xff));
    out += static_cast<char>(0x80 | digits.size());
    out += digits;
  }
  return out + value.contents;
}

bool isUtf8(const std::string& bytes) {
  // A NUL byte makes a value count as binary, so ldapToJson stores it as Base64 instead of as
  // text.
  return g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr) &&
         bytes.find('\0') == std::string::npos;
}

// A name of the server's answer as JSON text: bytes that are no UTF-8 are
// replaced, as a copy must be writable whatever the server sent.
std::string jsonText(const std::string& bytes) {
  if (isUtf8(bytes)) return bytes;
  gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string out = valid;
  g_free(valid);
  return out;
}

Json ldapToJson(const LdapEntry& entry) {
  Json json = Json::object();
  json["dn"] = jsonText(entry.dn);
  Json referrals = Json::array();
  for (const auto& referral : entry.referrals) referrals.push_back(jsonText(referral));
  json["referrals"] = std::move(referrals);
  Json attributes = Json::object();
  for (const auto& attr : entry.attributes) {
    Json values = Json::array();
    Json binary = Json::array();
    for (size_t i = 0; i < attr.values.size(); i++) {
      const BerValue& v = attr.values[i];
      if (!v.isOctetString()) {
        // Tag and length are encoded along with the contents here. The index is not added to the
        // binary list, so ldapFromJson takes this Base64 back as plain text.
        values.push_back(base64(berEncoding(v)));
      } else if (isUtf8(v.contents)) {
        values.push_back(v.contents);
      } else {
        values.push_back(base64(v.contents));
        // Records the position in the values array, which is how ldapFromJson tells Base64 from a
        // text that merely looks like it.
        binary.push_back(i);
      }
    }
    std::string name = jsonText(attr.name);
    Json object = {{"name", name}, {"values", std::move(values)}};
    if (!binary.empty()) object[kBase64Values] = std::move(binary);
    attributes[name] = std::move(object);
  }
  json["attributes"] = std::move(attributes);
  return json;
}

std::optional<LdapEntry> ldapFromJson(const Json& json) {
  // The const operator[] needs the key to exist; contactFromJson has checked for "dn" before
  // calling.
  if (!json["dn"].is_string()) return std::nullopt;
  LdapEntry entry;
  entry.dn = json["dn"].get<std::string>();
  if (auto it = json.find("referrals"); it != json.end() && it->is_array()) {
    for (const auto& r : *it) {
      if (r.is_string()) entry.referrals.push_back(r.get<std::string>());
    }
  }
  auto attributes = json.find("attributes");
  // An entry without attributes is still valid and comes back with its name and referrals only.
  if (attributes == json.end() || !attributes->is_object()) return entry;
  for (const auto& [key, object] : attributes->items()) {
    if (!object.is_object()) continue;
    LdapAttribute attr;
    attr.name = object.contains("name") && object["name"].is_string() ? object["name"].get<std::string>() : key;
    std::set<size_t> binary;
    if (auto b = object.find(kBase64Values); b != object.end() && b->is_array()) {
      for (const auto& i : *b) {
        // Negative or non-numeric indexes are ignored, and one beyond the end of the values simply
        // matches nothing.
        if (i.is_number_unsigned()) binary.insert(i.get<size_t>());
      }
    }
    if (auto values = object.find("values"); values != object.end() && values->is_array()) {
      for (size_t i = 0; i < values->size(); i++) {
        const Json& v = (*values)[i];
        // A skipped element does not shift the others, since i counts positions in the JSON array
        // and not in attr.values.
        if (!v.is_string()) continue;
        std::string text = v.get<std::string>();
        // With values ["abc", "/w=="] and binary holding 1, the first stays as it is and the
        // second becomes the single byte 0xff. Every value read back is tagged as an octet string.
        attr.values.push_back(BerValue{BerValue::kOctetString, binary.count(i) ? unbase64(text) : std::move(text)});
      }
    }
    entry.attributes.push_back(std::move(attr));
  }
  return entry;
}

Json optionalText(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// A missing key, a null and a value of another type all give none, so the null that optionalText
// writes reads back as none.
std::optional<std::string> textOf(const Json& json, const char* key) {
  auto it = json.find(key);
  return it != json.end() && it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
}

}  // namespace

std::string ewsBasicAuth(const ContactsAccount& account) {
  const std::string* user = account.properties.find("user");
  const std::string* password = account.properties.find("password");
  // A missing property counts as empty but the colon stays: with neither present the result is
  // "Basic Og==".
  return "Basic " + base64((user ? *user : "") + ":" + (password ? *password : ""));
}

std::string ContactHelper::contactToJsonString(const Contact& contact) {
  // Texts of a server's answer that are no UTF-8 are replaced, never thrown on.
  constexpr auto kReplace = Json::error_handler_t::replace;
  if (const auto* e = std::get_if<LdapEntry>(&contact.source())) return ldapToJson(*e).dump(-1, ' ', false, kReplace);
  if (const auto* w = std::get_if<EwsContact>(&contact.source())) {
    Json json = Json::object();
    json["contact"] = w->toXml();
    json["ewsUri"] = w->ewsUri;
    json["itemId"] = optionalText(w->itemId);
    json["contactPhotoAttachmentId"] = optionalText(w->contactPhotoAttachmentId);
    return json.dump(-1, ' ', false, kReplace);
  }
  kLog.info("contactToJsonString: failure to JSON-String");
  return "";
}

std::optional<SourceRecord> ContactHelper::contactFromJson(const Json& json, const ContactsAccount* account,
                                                           EntryBounds* bounds) {
  EntryBounds own;
  // Callers that pass no tally get a private one, so the code below can dereference the pointer
  // without further checks.
  if (!bounds) bounds = &own;
  if (json.is_object() && json.contains("dn")) {
    auto entry = ldapFromJson(json);
    // An entry the bounds reject ends here without the INFO line below, which is meant for JSON of
    // the wrong shape.
    if (entry && !boundLdapEntry(*entry, *bounds)) return std::nullopt;
    if (entry) return SourceRecord(std::move(*entry));
  } else if (json.is_object() && json.contains("contact") && json["contact"].is_string()) {
    // The tally may already count entries from earlier texts of the same copy, so only a rise
    // during this call means that this contact was left out. With 2 before and 2 after, the
    // contact is kept or the XML gave none; with 3 after, it was dropped.
    const std::size_t leftOut = bounds->entriesLeftOut;
    auto contacts = EwsContact::listFromXml(json["contact"].get<std::string>(), textOf(json, "ewsUri").value_or(""),
                                            account ? ewsBasicAuth(*account) : "", 1, bounds);
    if (bounds->entriesLeftOut > leftOut) return std::nullopt;
    if (!contacts.empty()) {
      EwsContact contact = std::move(contacts.front());
      // Both ids are overwritten from the JSON even when they are absent there, so nothing the XML
      // parser set for them survives.
      contact.itemId = textOf(json, "itemId");
      contact.contactPhotoAttachmentId = textOf(json, "contactPhotoAttachmentId");
      return SourceRecord(std::move(contact));
    }
  }
  kLog.info("contactFromJson: failure from JSON");
  return std::nullopt;
}

SourceRecords ContactHelper::readCopy(const SyncContactsMap& copies, const ContactsAccount& account) {
  const auto* texts = copies.find(account.uuid);
  return texts ? readCopy(*texts, account) : SourceRecords();
}

SourceRecords ContactHelper::readCopy(const std::vector<std::string>& texts, const ContactsAccount& account) {
  SourceRecords records;
  if (texts.empty()) return records;
  // Copies written before entries were bounded may hold larger ones.
  EntryBounds bounds;
  for (const auto& text : texts) {
    // A copy is written from a fetch, which stops at the same bound.
    if (records.size() == kMaxDirectoryContacts) {
      kLog.warning("readCopy: stopped at " + std::to_string(records.size()) + " contacts");
      break;
    }
    std::optional<Json> decoded = helper::decodeJson(text);
    if (!decoded) {
      // One damaged text must not hide the rest of the copy.
      kLog.info("skipping a stored contact that is no JSON");
      continue;
    }
    auto record = contactFromJson(*decoded, &account, &bounds);
    // A text that gives no record is passed over and the loop goes on.
    if (record) records.push_back(std::move(*record));
  }
  bounds.log(kLog, "readCopy");
  kLog.info("get sync contacts");
  return records;
}

std::vector<std::string> ContactHelper::copyOf(const ConfigValue& copies, const std::string& uuid) {
  // The pointer form of any_cast gives null on another type instead of throwing, so a section of
  // unexpected shape yields an empty list, and nothing is copied before the matching account is
  // found.
  const auto* entries = std::any_cast<StoredMap>(&copies);
  if (!entries) return {};
  for (const auto& [key, value] : *entries) {
    const auto* account = std::any_cast<std::string>(&key);
    const auto* texts = std::any_cast<std::vector<std::string>>(&value);
    if (account && texts && *account == uuid) return *texts;
  }
  return {};
}

ConfigValue ContactHelper::storedCopies(SyncContactsMap copies) {
  StoredMap stored;
  stored.reserve(copies.size());
  // copyOf casts to exactly std::string and std::vector<std::string>; storing other types here
  // would make it find nothing.
  for (auto& [uuid, texts] : copies) stored.emplace_back(std::any(uuid), std::any(std::move(texts)));
  return stored;
}

std::vector<std::string> ContactHelper::copyTexts(const std::vector<ContactPtr>& contacts) {
  std::vector<std::string> texts;
  texts.reserve(contacts.size());
  for (const auto& contact : contacts) {
    std::string text = contactToJsonString(*contact);
    // An empty text marks a contact of a kind that has no copy form, so the result can be shorter
    // than the contact list.
    if (!text.empty()) texts.push_back(std::move(text));
  }
  return texts;
}

// Works in two steps: the loop carries over the other accounts, then the account uuid is settled
// by itself. Say A and B are stored, uuid is A and texts is empty: if B is no longer configured,
// the result holds just A's old copy; if B is still configured as LDAP or EWS, nothing changed and
// the result is none.
std::optional<SyncContactsMap> ContactHelper::updatedCopies(const SyncContactsMap& stored, const std::string& uuid,
                                                            std::vector<std::string> texts,
                                                            const ContactsAccountMap& configured) {
  SyncContactsMap copies;
  bool changed = false;
  for (const auto& [account, kept] : stored) {
    const ContactsAccount* now = configured.find(account);
    // An account that still exists but now has another type loses its copy just like a removed
    // one.
    if (!now || (now->type != ContactsAccountType::ldap && now->type != ContactsAccountType::ews)) {
      changed = true;
    } else if (account != uuid) {
      copies.set(account, kept);
    }
  }
  // An account that shows no contacts keeps the copy it had.
  const ContactsAccount* own = configured.find(uuid);
  // Texts for an account that is not configured as LDAP or EWS are discarded, so a late result
  // cannot bring back a removed account's copy.
  if (own && (own->type == ContactsAccountType::ldap || own->type == ContactsAccountType::ews)) {
    const auto* before = stored.find(uuid);
    if (!texts.empty()) {
      // New texts count as a change without being compared with the stored ones, so identical
      // texts also give a result.
      changed = true;
      copies.set(uuid, std::move(texts));
    } else if (before) {
      copies.set(uuid, *before);
    }
  }
  if (!changed) return std::nullopt;
  return copies;
}

}  // namespace contacts
