#pragma once
// Typed reads of the fields of a message map. A map that is no object, a
// missing required field or a field of the wrong type raises
// ConfigFormatError naming the key; optional reads give none for a missing
// or null field and still raise for a present field of the wrong type.
#include <cstdint>
#include <optional>
#include <string>

#include "config/config_error.h"
#include "config/enum_names.h"
#include "helper/json.h"

namespace pj {

// The field, or nullptr when it is missing or null. Throws when `map` is no object.
const Json* fieldOf(const Json& map, const char* key);

std::int64_t requireInt(const Json& map, const char* key);
std::string requireText(const Json& map, const char* key);
bool requireBool(const Json& map, const char* key);
const Json& requireObject(const Json& map, const char* key);

std::optional<std::int64_t> optionalInt(const Json& map, const char* key);
std::optional<std::string> optionalText(const Json& map, const char* key);
std::optional<bool> optionalBool(const Json& map, const char* key);

template <NamedEnum E>
E requireEnum(const Json& map, const char* key) {
  const Json* value = fieldOf(map, key);
  if (!value) throw ConfigFormatError(std::string("missing ") + key);
  return enumFromJson<E>(*value);
}

template <NamedEnum E>
std::optional<E> optionalEnum(const Json& map, const char* key) {
  const Json* value = fieldOf(map, key);
  if (!value) return std::nullopt;
  return enumFromJson<E>(*value);
}

}  // namespace pj
