#pragma once
// Checks of the door-intercom actions of a contact.
#include <string_view>

namespace helper::regexes {

// "^[0-9a-f\*#]+$": a DTMF sequence (digits, lower-case a-f, star, hash).
bool matchesDtmf(std::string_view text);
// "^(https?|sips?|tel):(//)?(.*)$": a URI of the schemes http, https, sip, sips, tel.
bool matchesUri(std::string_view text);
// A door action is valid when empty, a DTMF sequence or such a URI.
bool isValidDoorAction(std::string_view text);

}  // namespace helper::regexes
