#pragma once
// Tolerant JSON decoding of answers that may carry noise around the JSON.
#include <optional>
#include <string_view>

#include "helper/json.h"

namespace helper {

// The decoded value; when the text is no JSON, the part from the first
// opening bracket to the matching kind of last closing bracket is tried.
std::optional<Json> tryDecodeJson(std::string_view text);

}  // namespace helper
