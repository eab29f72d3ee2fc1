#pragma once
// Text that the fonts draw far wider than its letters: each letter of a
// plain ASCII word carries combining marks taken in turn from U+0300 to
// U+036F. Several of them have no glyph in the installed fonts and are drawn
// as boxes side by side, so a single letter (which no line may break) is
// wider than a contact card's column.
#include <string>

inline std::string withMarks(const std::string& word, int marksPerLetter = 110) {
  std::string text;
  int next = 0;
  for (char letter : word) {
    text += letter;
    for (int i = 0; i < marksPerLetter; ++i, ++next) {
      const int mark = 0x300 + next % 0x70;  // two UTF-8 bytes each
      text += static_cast<char>(0xC0 | (mark >> 6));
      text += static_cast<char>(0x80 | (mark & 0x3F));
    }
  }
  return text;
}
