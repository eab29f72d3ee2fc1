/*
 * Splits locale names at an early '-' or '_' to normalise them or to pick a text table, and joins
 * parts into a name. The functions keep no state and report no errors: a name that does not fit
 * comes back unchanged or gives none.
 */
#include "l10n/locale_name.h"

#include <algorithm>
#include <cctype>

namespace l10n {
namespace {

bool isSeparator(char c) { return c == '-' || c == '_'; }

// Position of the separator: the third character, else the fourth.
std::optional<std::size_t> separatorOf(const std::string& name) {
  if (name.size() > 2 && isSeparator(name[2])) return 2;
  if (name.size() > 3 && isSeparator(name[3])) return 3;
  return std::nullopt;
}

std::string lower(std::string s) {
  // std::tolower is undefined for negative values, hence the unsigned char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::string canonicalLocaleName(const std::string& name) {
  if (name == "C") return "en_ISO";
  if (name.size() <= 4) return name;
  auto sep = separatorOf(name);
  if (!sep) return name;
  std::string region = name.substr(*sep + 1);
  // "zh-hk" becomes "zh_HK", while the longer part of "zh-Hant" keeps its case and gives
  // "zh_Hant".
  if (region.size() <= 3) region = upper(region);
  return name.substr(0, *sep) + "_" + region;
}

std::optional<std::string> languagePart(const std::string& name) {
  if (auto sep = separatorOf(name)) return lower(name.substr(0, *sep));
  if (name.size() == 2 || name.size() == 3) return lower(name);
  return std::nullopt;
}

std::optional<std::string> chooseTable(const std::string& name, const std::vector<std::string>& available) {
  // The exact match is case-sensitive. With tables "de" and "en", "de_AT" misses here and is found
  // by its language "de".
  if (contains(available, name)) return name;
  auto language = languagePart(name);
  if (language && contains(available, *language)) return language;
  return std::nullopt;
}

std::string localeNameOf(const std::string& language, const std::optional<std::string>& script,
                         const std::optional<std::string>& country) {
  // An empty country drops the script too: "zh", "Hant" and "" give "zh", but with no country at
  // all the result is "zh_Hant".
  if (country && country->empty()) return language;
  std::string name = language;
  if (script && !script->empty()) name += "_" + *script;
  if (country && !country->empty()) name += "_" + *country;
  return name;
}

}  // namespace l10n
