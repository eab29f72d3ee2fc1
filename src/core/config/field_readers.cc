/*
 * Turns loosely typed document values into texts, bools, integers and item lists for the
 * conversions in field_traits.h. readBool() and readInt() try the native JSON type first and then
 * the text form, so 5 and "5" read alike. What they cannot read yields the caller's default,
 * whereas fixListsFromXml() throws for a scalar.
 */
#include "config/field_readers.h"

#include <charconv>

#include "config/config_error.h"
#include "logging/logger.h"

namespace cfgread {
namespace {
const logging::Logger kLog("config");
}

std::string textForm(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get_ref<const std::string&>();
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    default:
      return value.dump();
  }
}

std::optional<bool> readBool(const Json& value, std::optional<bool> dflt) {
  if (value.is_null()) return dflt;
  if (value.is_boolean()) return value.get<bool>();
  const std::string text = textForm(value);
  if (text == "true") return true;
  if (text == "false") return false;
  return dflt;
}

std::optional<std::int64_t> readInt(const Json& value, std::optional<std::int64_t> dflt) {
  if (value.is_null()) return dflt;
  if (value.is_number_integer()) {
    // A larger unsigned number would turn negative in the conversion below, so 9223372036854775808
    // gives the default.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return dflt;
    return value.get<std::int64_t>();
  }
  const std::string text = textForm(value);
  std::string_view digits = text;
  // from_chars takes a minus but no plus, so the plus is removed by hand; "+-5" must then be
  // refused, or it would read as -5.
  const bool plus = !digits.empty() && digits.front() == '+';
  if (plus) digits.remove_prefix(1);
  if (digits.empty() || (plus && digits.front() == '-')) return dflt;
  std::int64_t result = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), result);
  // The whole text must be used up: "12a" and "1.5" stop early and give the default, as does a
  // number too large for 64 bits.
  if (error != std::errc() || end != digits.data() + digits.size()) return dflt;
  return result;
}

std::string readText(const Json& value) {
  if (value.is_object()) {
    if (value.empty()) return "";
    if (value.size() == 1 && value.contains("#cdata")) return textForm(value.at("#cdata"));
  }
  return textForm(value);
}

Json unwrapEntry(const Json& value) {
  if (value.is_object()) {
    // Unlike readText(), this keeps the entry's JSON type, so callers can still reject an entry
    // that is no text.
    if (value.empty()) return "";
    if (value.size() == 1 && value.contains("#cdata")) return value.at("#cdata");
  }
  return value;
}

std::vector<Json> fixListsFromXml(const Json& data) {
  if (data.is_array()) return std::vector<Json>(data.begin(), data.end());
  if (!data.is_object()) throw ConfigFormatError("a list must be a list or a map, got " + std::string(data.type_name()));
  // {"item": ["a", "b"]} gives a and b, while {"item": "a"} falls through to the map's values and
  // gives just a. Testing the size first keeps begin() from being dereferenced on an empty map,
  // which gives no items.
  if (data.size() == 1 && data.begin()->is_array()) {
    const Json& list = *data.begin();
    return std::vector<Json>(list.begin(), list.end());
  }
  return std::vector<Json>(data.begin(), data.end());
}

void warnListFull(const std::string& name, std::size_t length) {
  kLog.warning("ignoring all further items in " + name + ", already found the maximum of " + std::to_string(length) +
               " items");
}

}  // namespace cfgread
