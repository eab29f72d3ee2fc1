#pragma once
// The lenient readers that turn one document value into a field's type. A
// value that cannot be read gives the default; only a value of the wrong
// shape raises ConfigFormatError. Documents come from JSON, YAML or the
// XML-to-map converter, where every scalar may arrive as text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "helper/json.h"

namespace cfgread {

// The text form of a value: a text as it is, null as "null", bools as
// "true"/"false", numbers in decimal, maps and lists as compact JSON.
std::string textForm(const Json& value);

// null -> default; a bool -> itself; exactly "true"/"false" -> that bool;
// anything else -> default ("True" and "1" included).
std::optional<bool> readBool(const Json& value, std::optional<bool> dflt);

// null -> default; an integer -> itself; otherwise the text form parsed as a
// decimal integer with an optional sign; anything else -> default.
std::optional<std::int64_t> readInt(const Json& value, std::optional<std::int64_t> dflt);

// A text field's value: an empty map is the empty text, a map holding only
// "#cdata" gives that entry, everything else its text form.
std::string readText(const Json& value);

// A map value's entry: a map holding only "#cdata" gives that entry, an
// empty map the empty text, anything else itself.
Json unwrapEntry(const Json& value);

// The items of a list value: a list gives its elements; a map with exactly
// one entry whose value is a list gives that list (an XML element with one
// repeated kind of child); any other map gives its values in order.
// Anything else raises ConfigFormatError.
std::vector<Json> fixListsFromXml(const Json& data);

// Logged once when a document holds more items than a fixed-length list.
void warnListFull(const std::string& name, std::size_t length);

}  // namespace cfgread
