#pragma once
// What one directory entry may hold: what a person needs to be found, shown
// and called (a few names, numbers and addresses, a small photo). A server
// may send an entry of megabytes; kept whole, 16 such entries held the GTK
// thread for a minute and 1.4 GB. So every record is reduced, where it is
// read, to the fields a contact reads, each within its bound:
// - an entry whose id or one of whose names (a name or company) is beyond
//   its bound is no contact: it is left out;
// - a number, an address, a label or a photo beyond its bound, and the
//   values of a field beyond kMaxEntryValues, are left out of their entry;
// - fields a contact does not read are not kept.
// What a fetch leaves out is told in one log line per kind
// (EntryBounds::log) and on the account (EntryBounds::accountText).
#include <cstddef>
#include <optional>
#include <string>

#include "config/storable_texts.h"
#include "contacts/contact_sources.h"
#include "helper/json.h"
#include "logging/logger.h"

namespace contacts {

// An id is stored with the local extension of its contact.
inline constexpr std::size_t kMaxEntryIdBytes = kMaxStoredDirectoryIdBytes;
// A name, a company (about 250 characters of any script).
inline constexpr std::size_t kMaxEntryNameBytes = 1024;
// A phone number or SIP address.
inline constexpr std::size_t kMaxEntryNumberBytes = 256;
// An e-mail or postal address, a label, a group, a photo address.
inline constexpr std::size_t kMaxEntryValueBytes = 1024;
// The values of one field: numbers, addresses, groups.
inline constexpr std::size_t kMaxEntryValues = 64;
// A photo the entry holds itself (LDAP's jpegPhoto): directories keep
// thumbnails of tens of KiB.
inline constexpr std::size_t kMaxEntryPhotoBytes = 1024 * 1024;

// What the records of one fetch left out.
struct EntryBounds {
  std::size_t entriesLeftOut = 0;
  std::size_t valuesLeftOut = 0;
  std::string firstEntryLeftOut;  // its id, cut for the log

  // An entry left out; `id` is cut for the log.
  void leaveOut(std::string_view id);
  void merge(const EntryBounds& other);
  bool any() const { return entriesLeftOut > 0 || valuesLeftOut > 0; }
  // One WARNING for the entries and one for the values left out, each
  // beginning with `method`.
  void log(const logging::Logger& log, const std::string& method) const;
  // The account's errorMsg after a complete fetch: none when no entry was
  // left out.
  std::optional<std::string> accountText() const;
};

// Each reduces a record to what a contact reads within the bounds; false
// when the record is no contact (to be left out).
bool boundLdapEntry(LdapEntry& entry, EntryBounds& bounds);
bool boundGooglePerson(Json& person, EntryBounds& bounds);
bool boundGraphContact(Json& contact, EntryBounds& bounds);

// Whether a name read from a record fits (Exchange's reader uses them too).
inline bool fitsName(std::string_view text) { return text.size() <= kMaxEntryNameBytes; }
inline bool fitsNumber(std::string_view text) { return text.size() <= kMaxEntryNumberBytes; }
inline bool fitsValue(std::string_view text) { return text.size() <= kMaxEntryValueBytes; }
inline bool fitsId(std::string_view text) { return text.size() <= kMaxEntryIdBytes; }

}  // namespace contacts
