#pragma once
// Bodies in UTF-16, which the engine refuses: built from ASCII text.
#include <string>

// UTF-16LE of an ASCII text, with its byte order mark.
inline std::string utf16(const std::string& ascii) {
  std::string out = "\xFF\xFE";
  for (const char ch : ascii) {
    out += ch;
    out += '\0';
  }
  return out;
}
