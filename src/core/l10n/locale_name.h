#pragma once
// Locale names as the text tables see them: canonical form and the choice of
// a table ("de", "el", "en") for a name such as "de_AT" or "el-GR".
#include <optional>
#include <string>
#include <vector>

namespace l10n {

// "C" becomes "en_ISO"; "de-de" becomes "de_DE"; names of up to four
// characters and names without a separator at the third or fourth character
// stay as they are. The part after the separator is upper-cased when it has at
// most three characters.
std::string canonicalLocaleName(const std::string& name);

// The lower-cased text before the separator (third or fourth character), or a
// whole two- or three-character name lower-cased; none for other names.
std::optional<std::string> languagePart(const std::string& name);

// The name itself when available, else its language part when available.
std::optional<std::string> chooseTable(const std::string& name, const std::vector<std::string>& available);

// The locale name of a locale given by its parts: "de" + "DE" gives "de_DE".
// A country that is present but empty leaves the language alone.
std::string localeNameOf(const std::string& language, const std::optional<std::string>& script,
                         const std::optional<std::string>& country);

}  // namespace l10n
