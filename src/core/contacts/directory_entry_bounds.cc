/*
 * Rebuilds a record fetched from a directory from a fixed list of fields, so that its size depends
 * on the bounds and not on what the server sent. The LDAP path filters attributes against a table
 * and moves the kept values; the Google and Graph paths copy fields into a new JSON object through
 * the copy helpers and put it in place at the end. All three follow one convention: false means
 * that the record has to be dropped and has been counted in EntryBounds, which gathers the counts
 * for the log and the account.
 */
#include "contacts/directory_entry_bounds.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "helper/string_utils.h"
#include "l10n/s.h"

namespace contacts {
namespace {

// The start of a left-out entry's id in the log: enough to find it.
constexpr std::size_t kLoggedIdBytes = 80;

// Picks the bound and what happens beyond it: an oversized name rejects the whole record, while a
// number, value or photo is only dropped and counted.
enum class FieldKind { name, number, value, photo };

struct LdapField {
  const char* name;
  FieldKind kind;
};

// The attributes a contact reads (those the search asks for), by kind.
constexpr std::array<LdapField, 14> kLdapFields{{{"cn", FieldKind::name},
                                                 {"sn", FieldKind::name},
                                                 {"givenName", FieldKind::name},
                                                 {"initials", FieldKind::name},
                                                 {"displayName", FieldKind::name},
                                                 {"company", FieldKind::name},
                                                 {"facsimileTelephoneNumber", FieldKind::number},
                                                 {"mobile", FieldKind::number},
                                                 {"homePhone", FieldKind::number},
                                                 {"telephoneNumber", FieldKind::number},
                                                 {"pager", FieldKind::number},
                                                 {"ipPhone", FieldKind::number},
                                                 {"mail", FieldKind::value},
                                                 {"jpegPhoto", FieldKind::photo}}};

std::optional<FieldKind> ldapFieldKind(std::string_view name) {
  // LDAP attribute names are case-insensitive, so a server answering with GIVENNAME still matches
  // givenName. The match is on the whole name.
  const std::string lower = helper::StringUtils::toLower(name);
  for (const auto& field : kLdapFields) {
    if (lower == helper::StringUtils::toLower(field.name)) return field.kind;
  }
  return std::nullopt;
}

bool fits(FieldKind kind, std::size_t size) {
  switch (kind) {
    case FieldKind::name: return size <= kMaxEntryNameBytes;
    case FieldKind::number: return size <= kMaxEntryNumberBytes;
    case FieldKind::value: return size <= kMaxEntryValueBytes;
    case FieldKind::photo: return size <= kMaxEntryPhotoBytes;
  }
  return false;
}

// --- JSON records (Google, Graph): the reduced record is built anew ---

const std::string* textAt(const Json& object, const char* key) {
  // The pointer returned leads into the object itself, so it is good only as long as that object
  // is neither changed nor replaced.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Copies `key` when it is a text of `kind`'s bound. False for a name beyond
// it (the record is no contact); other texts beyond it are left out.
bool copyText(const Json& from, Json& to, const char* key, FieldKind kind, EntryBounds& bounds) {
  const std::string* text = textAt(from, key);
  // A missing field or one of another JSON type is no reason to reject the record, and is not
  // counted.
  if (!text) return true;
  if (fits(kind, text->size())) {
    to[key] = *text;
    return true;
  }
  if (kind == FieldKind::name) return false;
  bounds.valuesLeftOut++;
  return true;
}

// The objects of the list `key`, at most kMaxEntryValues, each made by
// `reduce` (which gives null for one to leave out, and false for a record
// that is no contact).
template <class Reduce>
bool copyList(const Json& from, Json& to, const char* key, EntryBounds& bounds, Reduce reduce) {
  if (!from.is_object()) return true;
  auto it = from.find(key);
  if (it == from.end() || !it->is_array()) return true;
  Json list = Json::array();
  for (const Json& item : *it) {
    // The limit is on kept items, so those reduced to null use no place. Once 64 are kept the rest
    // are counted without being read: of 70 good numbers 64 stay and 6 are counted, and an
    // oversized company name among the rest no longer rejects the record.
    if (list.size() == kMaxEntryValues) {
      bounds.valuesLeftOut++;
      continue;
    }
    Json reduced;
    if (!reduce(item, reduced)) return false;
    if (!reduced.is_null()) list.push_back(std::move(reduced));
  }
  // An empty list is not written, so a list in the reduced record has at least one item.
  if (!list.empty()) to[key] = std::move(list);
  return true;
}

// A list of texts of one kind (Graph's phones, categories).
bool copyTexts(const Json& from, Json& to, const char* key, FieldKind kind, EntryBounds& bounds) {
  return copyList(from, to, key, bounds, [&](const Json& item, Json& reduced) {
    if (!item.is_string()) return true;
    if (fits(kind, item.get_ref<const std::string&>().size())) {
      reduced = item;
    } else {
      bounds.valuesLeftOut++;
    }
    return true;
  });
}

// An object of the list with these texts; null when none is left.
template <std::size_t N>
bool copyObject(const Json& item, Json& reduced, const std::array<std::pair<const char*, FieldKind>, N>& keys,
                EntryBounds& bounds) {
  if (!item.is_object()) return true;
  Json object = Json::object();
  for (const auto& [key, kind] : keys) {
    if (!copyText(item, object, key, kind, bounds)) return false;
  }
  // One text is enough to keep the object: a phone with a value of 300 bytes and a short type
  // keeps just its type.
  if (!object.empty()) reduced = std::move(object);
  return true;
}

}  // namespace

void EntryBounds::leaveOut(std::string_view id) {
  // The count before the increment is zero just for the first entry, so later ids do not replace
  // it. Taking 84 bytes before the cut to 80 spares a copy of an id that may be megabytes long.
  if (entriesLeftOut++ == 0) firstEntryLeftOut = cutBetweenCharacters(std::string(id.substr(0, kLoggedIdBytes + 4)), kLoggedIdBytes);
}

void EntryBounds::merge(const EntryBounds& other) {
  // Has to come before the sums below: a count of zero shows that this side has no id of its own
  // yet.
  if (entriesLeftOut == 0) firstEntryLeftOut = other.firstEntryLeftOut;
  entriesLeftOut += other.entriesLeftOut;
  valuesLeftOut += other.valuesLeftOut;
}

void EntryBounds::log(const logging::Logger& log, const std::string& method) const {
  if (entriesLeftOut > 0) {
    log.warning(method + ": " + std::to_string(entriesLeftOut) +
                " entries left out, their id or a name is larger than a contact holds (the first: \"" +
                helper::StringUtils::validUtf8(firstEntryLeftOut) + "\")");
  }
  if (valuesLeftOut > 0) {
    log.warning(method + ": " + std::to_string(valuesLeftOut) +
                " numbers, addresses or photos left out, larger or more than a contact holds");
  }
}

std::optional<std::string> EntryBounds::accountText() const {
  // Values left out do not reach the account by themselves, they are told in the log only.
  if (entriesLeftOut == 0) return std::nullopt;
  return S::current().directoryEntriesLeftOut(static_cast<std::int64_t>(entriesLeftOut));
}

// Values are moved out of the entry while it is read, so after a false caused by a name the entry
// is partly emptied and has to be discarded. The dn is not moved, which keeps it usable for
// leaveOut.
bool boundLdapEntry(LdapEntry& entry, EntryBounds& bounds) {
  if (!fitsId(entry.dn)) {
    bounds.leaveOut(entry.dn);
    return false;
  }
  std::vector<LdapAttribute> kept;
  for (auto& attribute : entry.attributes) {
    auto kind = ldapFieldKind(attribute.name);
    if (!kind) continue;
    LdapAttribute reduced{std::move(attribute.name), {}};
    for (auto& value : attribute.values) {
      // Size is tested before the number of values, so an oversized name rejects the entry even
      // after 64 values have been kept.
      if (!fits(*kind, value.contents.size())) {
        if (*kind == FieldKind::name) {
          bounds.leaveOut(entry.dn);
          return false;
        }
        bounds.valuesLeftOut++;
      } else if (reduced.values.size() == kMaxEntryValues) {
        bounds.valuesLeftOut++;
      } else {
        reduced.values.push_back(std::move(value));
      }
    }
    // A server may repeat an attribute, so the number kept is bounded too, at twice the table: 14
    // * 2 = 28.
    if (kept.size() < kLdapFields.size() * 2) kept.push_back(std::move(reduced));
  }
  entry.attributes = std::move(kept);
  std::erase_if(entry.referrals, [&bounds](const std::string& referral) {
    const bool out = !fitsValue(referral);
    bounds.valuesLeftOut += out;
    return out;
  });
  if (entry.referrals.size() > kMaxEntryValues) {
    bounds.valuesLeftOut += entry.referrals.size() - kMaxEntryValues;
    entry.referrals.resize(kMaxEntryValues);
  }
  return true;
}

bool boundGooglePerson(Json& person, EntryBounds& bounds) {
  const std::string* id = textAt(person, "resourceName");
  const std::string logged = id ? *id : std::string("(no resourceName)");
  if (id && !fitsId(*id)) {
    bounds.leaveOut(logged);
    return false;
  }
  using Keys2 = std::array<std::pair<const char*, FieldKind>, 2>;
  using Keys3 = std::array<std::pair<const char*, FieldKind>, 3>;
  Json reduced = Json::object();
  if (id) reduced["resourceName"] = *id;
  bool contact = true;
  // Only the first name and photo are read.
  if (const Json* names = person.is_object() && person.contains("names") ? &person["names"] : nullptr;
      names && names->is_array() && !names->empty()) {
    Json first;
    contact = copyObject(names->front(), first,
                         Keys3{{{"displayName", FieldKind::name}, {"givenName", FieldKind::name},
                                {"familyName", FieldKind::name}}},
                         bounds);
    if (!first.is_null()) reduced["names"] = Json::array({std::move(first)});
  }
  // The names decide first: once one was too large, the organizations are not read.
  contact = contact && copyList(person, reduced, "organizations", bounds, [&](const Json& item, Json& out) {
              if (!copyObject(item, out, std::array<std::pair<const char*, FieldKind>, 1>{{{"name", FieldKind::name}}},
                              bounds)) {
                return false;
              }
              if (auto current = item.find("current"); current != item.end() && current->is_boolean()) {
                // The flag is kept for an organization without a name too, for which out has to
                // become an object first.
                if (out.is_null()) out = Json::object();
                out["current"] = *current;
              }
              return true;
            });
  if (!contact) {
    bounds.leaveOut(logged);
    return false;
  }
  if (const Json* photos = person.contains("photos") ? &person["photos"] : nullptr;
      photos && photos->is_array() && !photos->empty()) {
    Json first;
    // The result can be ignored, as copyObject gives false only for a name; an oversized url
    // leaves first null and no photos key is written.
    copyObject(photos->front(), first, std::array<std::pair<const char*, FieldKind>, 1>{{{"url", FieldKind::value}}},
               bounds);
    if (!first.is_null()) reduced["photos"] = Json::array({std::move(first)});
  }
  copyList(person, reduced, "phoneNumbers", bounds, [&](const Json& item, Json& out) {
    return copyObject(item, out, Keys2{{{"value", FieldKind::number}, {"type", FieldKind::value}}}, bounds);
  });
  copyList(person, reduced, "memberships", bounds, [&](const Json& item, Json& out) {
    if (!item.is_object() || !item.contains("contactGroupMembership")) return true;
    Json group;
    copyObject(item["contactGroupMembership"], group,
               std::array<std::pair<const char*, FieldKind>, 1>{{{"contactGroupResourceName", FieldKind::value}}},
               bounds);
    if (!group.is_null()) out = Json{{"contactGroupMembership", std::move(group)}};
    return true;
  });
  // Replacing person comes last: id points into the old tree, and a rejected person stays
  // unchanged.
  person = std::move(reduced);
  return true;
}

bool boundGraphContact(Json& contact, EntryBounds& bounds) {
  const std::string* id = textAt(contact, "id");
  const std::string logged = id ? *id : std::string("(no id)");
  if (id && !fitsId(*id)) {
    bounds.leaveOut(logged);
    return false;
  }
  Json reduced = Json::object();
  if (id) reduced["id"] = *id;
  for (const char* key : {"displayName", "givenName", "surname", "companyName"}) {
    if (!copyText(contact, reduced, key, FieldKind::name, bounds)) {
      bounds.leaveOut(logged);
      return false;
    }
  }
  copyText(contact, reduced, "mobilePhone", FieldKind::number, bounds);
  // A list, or (as some servers write it) one text.
  for (const char* key : {"homePhones", "businessPhones", "categories"}) {
    // The string_view makes this a comparison of the text; two const char pointers would compare
    // addresses.
    const FieldKind kind = std::string_view(key) == "categories" ? FieldKind::value : FieldKind::number;
    // A single text stays a text in the reduced record, so its reader still meets both forms.
    if (textAt(contact, key)) {
      copyText(contact, reduced, key, kind, bounds);
    } else {
      copyTexts(contact, reduced, key, kind, bounds);
    }
  }
  contact = std::move(reduced);
  return true;
}

}  // namespace contacts
