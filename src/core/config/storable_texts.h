#pragma once
// Texts a server or peer chose (why a directory fetch failed, a login's
// tokens, the categories of a directory's contacts, the id of a directory
// contact a local contact extends, a caller's name) as the settings file
// carries them. The settings are XML: a character XML cannot hold (a control
// character, U+FFFE, a NUL, a byte that starts no UTF-8 character) or a text
// of megabytes written once would make every later read of the settings,
// and with it every later provisioning run, fail. Every write of a section
// of the settings file passes through here (CfgTools::store), whatever it
// holds, so no text reaches the file in a form the file cannot read back.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_value.h"
#include "config/contacts_account.h"
#include "config/local_contact.h"

// Why a directory's last fetch failed is cut to this many bytes: a reason
// needs no more.
inline constexpr std::size_t kMaxStoredErrorBytes = 4 * 1024;
// Any other text longer than this (an account property: its login's tokens,
// its categories; a field of a section) is no value the phone uses and is
// left out.
inline constexpr std::size_t kMaxStoredPropertyBytes = 64 * 1024;
// The id of a directory contact a local contact extends (a star, a
// picture, a subscription on it), as written in the settings XML (mended,
// CDATA split at each "]]>"): a Graph or Google id is under
// 200 bytes and an LDAP DN a few hundred, while a server's ids near the
// property bound would fill the settings file with a few dozen stars.
inline constexpr std::size_t kMaxStoredDirectoryIdBytes = 4 * 1024;

// `text` as UTF-8 that settings XML holds: a malformed sequence and every
// character XML 1.0 does not allow become U+FFFD.
std::string settingsXmlText(std::string_view text);

// `text` cut to at most `maxBytes`, between two characters.
std::string cutBetweenCharacters(std::string text, std::size_t maxBytes);

// A list of names a server chose (a directory's categories), stored as one
// JSON text: each name as the settings hold it, the list cut after the last
// whole name that fits in kMaxStoredPropertyBytes.
struct StorableNames {
  std::string json;
  std::size_t leftOut = 0;
};
StorableNames storableNameList(const std::vector<std::string>& names);

// Every text in the fields of `section` (in the sections, lists and maps
// it holds too) made storable as above: mended; a field holding a text
// longer than kMaxStoredPropertyBytes takes its default (with a warning
// naming `where` and the field, never the text). Fields without such texts
// are left as they are.
void makeTextsStorable(FillFromMap& section, const std::string& where);

// The accounts with every property made storable as above: texts mended,
// a reason cut, a longer value left out (with a warning naming the
// property, never its value); then their other fields as any section's.
ContactsAccountMap storableAccounts(ContactsAccountMap accounts);

// Whether `contact` can be stored: a contact of its own, or the extension
// of a directory contact whose id, as stored and written, is within
// kMaxStoredDirectoryIdBytes. Without its id an extension would come back
// as a contact of its own, without name or number.
bool storableExtension(const LocalContact& contact);

// The local contacts, each made storable as any section; an extension that
// is not storableExtension is left out (with a warning).
LocalContactMap storableContacts(LocalContactMap contacts);

