#pragma once
// Tolerant JSON decoding of answers that may carry noise around the JSON.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "helper/json.h"

namespace helper {

// Json keeps key order in a vector, so each new key costs a linear search:
// objects with more keys than this are refused before they are built.
inline constexpr std::size_t kMaxJsonKeysPerObject = 10000;

// Copying, printing, comparing and freeing a value recurse once per level:
// documents nested deeper than this are refused while they are read, before
// any value is built. Real answers nest a handful of levels.
inline constexpr std::size_t kMaxJsonDepth = 256;

// The decoded value, or none for text that is no JSON, nests deeper than
// kMaxJsonDepth or has an object with more than kMaxJsonKeysPerObject keys
// (these two refusals are logged). Every JSON document read from a peer
// goes through here.
std::optional<Json> decodeJson(std::string_view text);

// The decoded value; when the text is no JSON, the part from the first
// opening bracket to the matching kind of last closing bracket is tried
// (not for a document refused for its depth or key count).
std::optional<Json> tryDecodeJson(std::string_view text);

// A member of an object as text: a string as it is, a number or boolean as
// written; empty when missing, null or not an object.
std::string jsonText(const Json& object, const char* key);

// A member as a whole number (also from text); `fallback` when missing or
// not one.
int jsonInt(const Json& object, const char* key, int fallback);

}  // namespace helper
