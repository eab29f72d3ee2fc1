#pragma once
// S: every text that the application shows to a person, in English, German or
// Greek, one accessor per text key (S::current().ldap() gives "LDAP server" in
// English). The accessors are generated at build time from the language files
// in l10n/data/; see docs/l10n.md for how to add a key.
//
// The language belongs to the worker (thread), not to the object: each worker
// chooses it with S::load from a locale name and every S then answers in that
// language on that worker. A language without a table, and a key that the
// chosen table lacks, give the English text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "l10n/message_format.h"

class S {
 public:
  // The texts of the calling worker's current language. Before the worker's
  // first load they are the English texts.
  static const S& current();

  // Sets the calling worker's language from a locale name such as "de_DE",
  // "el-gr" or "C". The name is taken in canonical form and becomes the
  // worker's current locale name whether or not a table exists for it:
  // "de_AT" gives German, "el_GR" Greek, "fr_FR" English texts.
  static void load(const std::string& localeName);
  // The same for a locale given by its parts (language, script, country).
  static void load(const std::string& language, const std::optional<std::string>& script,
                   const std::optional<std::string>& country);

  // The calling worker's current locale name in canonical form ("de_DE"), or
  // an empty text before its first load. Date and number formatting of the
  // worker use it as their locale.
  static std::string currentLocaleName();

  // The languages that have a table, English first: "en", "de", "el".
  static std::vector<std::string> supportedLanguages();
  // Whether the language code of a locale name ("de_CH", "el") has a table.
  static bool isSupported(const std::string& localeName);

#include "l10n/s_accessors.inc"

 private:
  S() = default;

  static std::string plainText(std::size_t key);
  static std::string formatText(std::size_t key, std::vector<l10n::MessageArg> args);
};
