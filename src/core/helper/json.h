#pragma once
// The one dynamic value type of the application: decoded JSON, YAML and
// XML-derived maps, port messages and section maps all use it. Ordered, so a
// map keeps the key order in which it was built (some peers depend on it).
#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;
