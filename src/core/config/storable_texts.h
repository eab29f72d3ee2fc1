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

#include "config/config_value.h"
#include "config/contacts_account.h"

// Why a directory's last fetch failed is cut to this many bytes: a reason
// needs no more.
inline constexpr std::size_t kMaxStoredErrorBytes = 4 * 1024;
// Any other text longer than this (an account property: its login's tokens,
// its categories; a field of a section) is no value the phone uses and is
// left out.
inline constexpr std::size_t kMaxStoredPropertyBytes = 64 * 1024;

// `text` as UTF-8 that settings XML holds: a malformed sequence and every
// character XML 1.0 does not allow become U+FFFD.
std::string settingsXmlText(std::string_view text);

// `text` cut to at most `maxBytes`, between two characters.
std::string cutBetweenCharacters(std::string text, std::size_t maxBytes);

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

// The local contacts, each made storable as any section.
LocalContactMap storableContacts(LocalContactMap contacts);

