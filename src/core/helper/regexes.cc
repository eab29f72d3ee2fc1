#include "helper/regexes.h"

#include <array>

// Hand-written matchers: the patterns are tiny, and std::regex recurses per
// character, which overflows the stack on long texts from peers.
namespace helper::regexes {

bool matchesDtmf(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '*' || c == '#';
    if (!ok) return false;
  }
  return true;
}

bool matchesUri(std::string_view text) {
  // "." does not match line ends, so the rest must be free of them.
  static constexpr std::array<std::string_view, 5> kSchemes = {"http:", "https:", "sip:", "sips:", "tel:"};
  for (auto scheme : kSchemes) {
    if (text.substr(0, scheme.size()) != scheme) continue;
    for (char c : text.substr(scheme.size())) {
      if (c == '\n' || c == '\r') return false;
    }
    return true;
  }
  return false;
}

bool isValidDoorAction(std::string_view text) { return text.empty() || matchesDtmf(text) || matchesUri(text); }

}  // namespace helper::regexes
