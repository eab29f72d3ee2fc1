#pragma once
// The compact header names as belle-sip files them. Its table differs from
// RFC 3261 and 3515 in two letters: "r" is read as Retry-After (not
// Refer-To) and "d" as Diversion. A check that files a name otherwise than
// the stack checks another header than the one the stack then parses (a
// Diversion of thousands of characters passed every URI limit as "d:", and
// "r: 0" set a retry time of nothing), so every check asks here.
#include <string_view>

// The full name, in lower case, that belle-sip files `name` under: for
// one of its compact letters (in either case) the header it stands for;
// any other name as it is.
namespace pjw {

std::string_view stackHeaderName(std::string_view name);

// Whether belle-sip files a header named `name` (any case, full or
// compact) as `lowerFull`, a full name in lower case.
bool isStackHeader(std::string_view name, std::string_view lowerFull);

}  // namespace pjw
