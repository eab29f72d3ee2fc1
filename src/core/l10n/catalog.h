#pragma once
// The text tables generated at build time from the language files in data/
// (see tools/generate_texts.py). Language 0 is English, which holds every key.
#include <cstddef>

namespace l10n {

struct KeyInfo {
  const char* name;
  std::size_t paramCount;
  const char* paramNames[4];
  // One letter per parameter: 's' text, 'i' integer, 'b' truth value.
  const char* paramTypes;
};

namespace catalog {

std::size_t keyCount();
const KeyInfo& key(std::size_t index);

std::size_t languageCount();
// The table name of a language: "en", "de", "el".
const char* languageName(std::size_t language);

// The text of a key in one language as written in its file (a message pattern
// for parameterised keys), or nullptr when that table has no text for the key.
const char* text(std::size_t language, std::size_t index);

}  // namespace catalog
}  // namespace l10n
