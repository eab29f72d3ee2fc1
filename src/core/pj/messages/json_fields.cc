/*
 * Reads typed fields from message maps. Lookups go through fieldOf, which treats a missing field
 * and a null one alike. The require functions turn that absence into an error through present,
 * while the optional ones test for it first and then call their require counterpart, so a type
 * check stands in one place only.
 */
#include "pj/messages/json_fields.h"

namespace pj {
namespace {

[[noreturn]] void wrongType(const char* key, const char* kind, const Json& value) {
  throw ConfigFormatError(std::string(key) + " is not " + kind + ": " + value.dump());
}

const Json& present(const Json& map, const char* key) {
  const Json* value = fieldOf(map, key);
  if (!value) throw ConfigFormatError(std::string("missing ") + key);
  return *value;
}

}  // namespace

const Json* fieldOf(const Json& map, const char* key) {
  if (!map.is_object()) throw ConfigFormatError(std::string("no map to read ") + key + " from");
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return nullptr;
  // Points into map, so it holds only while the map lives and the field is not removed.
  return &*it;
}

std::int64_t requireInt(const Json& map, const char* key) {
  const Json& value = present(map, key);
  // Goes by the stored type, not the value: 3 passes, but 3.0 is parsed as a floating-point number
  // and raises.
  if (!value.is_number_integer()) wrongType(key, "an integer", value);
  return value.get<std::int64_t>();
}

std::string requireText(const Json& map, const char* key) {
  const Json& value = present(map, key);
  if (!value.is_string()) wrongType(key, "a text", value);
  return value.get<std::string>();
}

bool requireBool(const Json& map, const char* key) {
  const Json& value = present(map, key);
  if (!value.is_boolean()) wrongType(key, "a boolean", value);
  return value.get<bool>();
}

const Json& requireObject(const Json& map, const char* key) {
  const Json& value = present(map, key);
  if (!value.is_object()) wrongType(key, "a map", value);
  // A reference into map, not a copy; the caller must keep the map alive while using it.
  return value;
}

std::optional<std::int64_t> optionalInt(const Json& map, const char* key) {
  if (!fieldOf(map, key)) return std::nullopt;
  return requireInt(map, key);
}

std::optional<std::string> optionalText(const Json& map, const char* key) {
  if (!fieldOf(map, key)) return std::nullopt;
  return requireText(map, key);
}

std::optional<bool> optionalBool(const Json& map, const char* key) {
  if (!fieldOf(map, key)) return std::nullopt;
  return requireBool(map, key);
}

}  // namespace pj
