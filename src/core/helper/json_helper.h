#pragma once
// Bounded JSON decoding of what peers send, also of answers that may carry
// noise around the JSON.
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "helper/json.h"

namespace helper {

// Json keeps an object's keys in a vector, so looking one up is a linear
// search: objects with more keys than this are refused.
inline constexpr std::size_t kMaxJsonKeysPerObject = 10000;

// Copying, printing, comparing and freeing a value recurse once per level:
// documents nested deeper than this are refused. Real answers nest a
// handful of levels.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Map entries and list items in the whole document (a value takes some
// 100 bytes once built). The largest real answers, a directory page or a
// PBX list, hold a few hundred thousand.
inline constexpr std::size_t kMaxJsonEntries = 1'000'000;

// The largest answer the HTTP client takes (net::HttpRequest).
inline constexpr std::size_t kMaxJsonBytes = 32 * 1024 * 1024;

struct JsonLimits {
  std::size_t maxBytes = kMaxJsonBytes;
  std::size_t maxDepth = kMaxJsonDepth;
  std::size_t maxEntries = kMaxJsonEntries;
  std::size_t maxKeysPerObject = kMaxJsonKeysPerObject;
};

struct JsonReading {
  // The decoded value; none when the text is no JSON or was refused.
  std::optional<Json> value;
  // Why the text was refused for a limit ("nested deeper than 256 levels");
  // empty when it was read or is no JSON.
  std::string refusal;
};

// Reads `text` in two passes: the first only counts (size, depth, entries,
// keys per object) and refuses before any value is built; the second builds
// the value in time linear in the text (a repeated key keeps its first
// place and takes its last value). Logs nothing.
JsonReading readJson(std::string_view text, const JsonLimits& limits = {});

// The decoded value, or none for text that is no JSON or is beyond the
// default limits (that refusal is logged as one warning). Every JSON
// document read from a peer goes through here or readJson.
std::optional<Json> decodeJson(std::string_view text);

// The decoded value; when the text is no JSON, the part from the first
// opening bracket to the matching kind of last closing bracket is tried
// (not for a document refused for a limit).
std::optional<Json> tryDecodeJson(std::string_view text);

// Appends a member without looking for its key, for builders of large
// objects from outside data (Json's own insertion searches the keys).
// Follow with dropRepeatedKeys unless the keys are known to be distinct.
void appendMember(Json& object, std::string key, Json value);

// Makes the keys of an object unique as Json's own insertion would have:
// a repeated key keeps its first place and takes its last value. Linear.
void dropRepeatedKeys(Json& object);

// A member of an object as text: a string as it is, a number or boolean as
// written; empty when missing, null or not an object.
std::string jsonText(const Json& object, const char* key);

// A JSON integer that fits T; with `fromText` also a text that is one
// ("-12", nothing else in it). None for anything else, among it a number
// beyond T's range: a number from outside is never wrapped into T (an id
// 4294967297 read as int would become 1).
template <class T>
  requires std::integral<T> && (!std::same_as<T, bool>)
std::optional<T> jsonInteger(const Json& value, bool fromText = false) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (!std::in_range<T>(number)) return std::nullopt;
    return static_cast<T>(number);
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (!std::in_range<T>(number)) return std::nullopt;
    return static_cast<T>(number);
  }
  if (!fromText || !value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  T number{};
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, number);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return number;
}

// A member as a whole number that fits an int (also from text); `fallback`
// when missing or not one (a number out of range is logged).
int jsonInt(const Json& object, const char* key, int fallback);

}  // namespace helper
