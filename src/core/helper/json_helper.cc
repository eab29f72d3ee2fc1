/*
 * Decodes JSON under limits and helps to read and build objects. readJson runs the library's event
 * parser over the text twice: ShapeCheck counts and may stop it, then TreeBuilder builds the value
 * from text known to be within the limits. decodeJson and tryDecodeJson add logging, and the
 * latter also retries a bracketed part of the text. TreeBuilder and outside builders using
 * appendMember share one scheme: append members unchecked, then let dropRepeatedKeys resolve
 * repeats once.
 */
#include "helper/json_helper.h"

#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "helper/header_numbers.h"
#include "logging/logger.h"

namespace helper {
namespace {
const logging::Logger kLog("JsonHelper");

using Entries = Json::object_t::Container;

// An ordered object is a vector of pairs underneath; going to that vector skips the key lookup, so
// repeated keys can stand in it until dropRepeatedKeys runs. A value that is not an object makes
// get_ref throw.
Entries& entriesOf(Json& object) { return object.get_ref<Json::object_t&>(); }

// The first pass: counts what the limits bound and stops at the first
// excess, keeping no more than one count per open object.
class ShapeCheck : public nlohmann::json_sax<Json> {
 public:
  explicit ShapeCheck(const JsonLimits& limits) : limits_(limits) {}

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    // Only objects get a counter. A key event comes only directly inside an object, so the last
    // counter is the right one even with lists open in between.
    keys_.push_back(0);
    return value() && enter();
  }
  bool key(string_t&) override {
    // Names are not compared here, so a repeated key counts each time.
    if (++keys_.back() <= limits_.maxKeysPerObject) return true;
    return refuse("an object has more than " + std::to_string(limits_.maxKeysPerObject) + " keys");
  }
  bool end_object() override {
    keys_.pop_back();
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return value() && enter(); }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    // The parser returns false both for broken text and for a refusal; this flag lets readJson
    // tell them apart.
    notJson = true;
    return false;
  }

  bool notJson = false;
  std::string refusal;

 private:
  // Every value but the top one is an entry of a map or list.
  bool value() {
    // The old count is compared, which leaves the top value out: with a limit of 3, [1,2,3] sees
    // 0, 1, 2, 3 and passes, while a fourth item sees 4 and is refused.
    if (values_++ <= limits_.maxEntries) return true;
    return refuse("more than " + std::to_string(limits_.maxEntries) + " entries");
  }
  bool enter() {
    if (++depth_ <= limits_.maxDepth) return true;
    return refuse("nested deeper than " + std::to_string(limits_.maxDepth) + " levels");
  }
  bool refuse(std::string why) {
    refusal = std::move(why);
    return false;
  }

  const JsonLimits& limits_;
  std::vector<std::size_t> keys_;
  std::size_t depth_ = 0;
  std::size_t values_ = 0;
};

// The second pass: builds the value. Json's own builder looks every new key
// up in its object first, which makes wide objects quadratic; here a key is
// appended and repeats are resolved once, when its object ends.
class TreeBuilder : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return place(nullptr); }
  bool boolean(bool v) override { return place(v); }
  bool number_integer(number_integer_t v) override { return place(v); }
  bool number_unsigned(number_unsigned_t v) override { return place(v); }
  bool number_float(number_float_t v, const string_t&) override { return place(v); }
  bool string(string_t& v) override { return place(std::move(v)); }
  bool binary(binary_t& v) override { return place(Json::binary(std::move(v))); }
  bool start_object(std::size_t) override {
    place(Json::object());
    // place has just set last_ to where the new object is stored, so later children go into the
    // tree itself and not into a copy.
    open_.push_back(last_);
    return true;
  }
  bool key(string_t& k) override {
    Entries& entries = entriesOf(*open_.back());
    // The null is a placeholder that the next value event overwrites through slot_. The pointer is
    // used before another key of this object can make the vector grow and move.
    entries.emplace_back(std::move(k), nullptr);
    slot_ = &entries.back().second;
    return true;
  }
  bool end_object() override {
    // Replacing the entries here is possible because all children are closed and open_ holds no
    // pointer into them. slot_ and last_ may be stale afterwards, but the next key or value sets
    // them before they are read.
    dropRepeatedKeys(*open_.back());
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    place(Json::array());
    open_.push_back(last_);
    return true;
  }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  Json root;

 private:
  // An open value's children are only added while it is the innermost one,
  // so the pointers to open values stay valid.
  bool place(Json value) {
    if (open_.empty()) {
      root = std::move(value);
      last_ = &root;
    } else if (open_.back()->is_array()) {
      auto& list = open_.back()->get_ref<Json::array_t&>();
      list.push_back(std::move(value));
      last_ = &list.back();
    } else {
      *slot_ = std::move(value);
      last_ = slot_;
    }
    return true;
  }

  std::vector<Json*> open_;
  Json* slot_ = nullptr;
  Json* last_ = nullptr;
};

}  // namespace

JsonReading readJson(std::string_view text, const JsonLimits& limits) {
  JsonReading reading;
  if (text.size() > limits.maxBytes) {
    reading.refusal = std::to_string(text.size()) + " bytes, more than " + std::to_string(limits.maxBytes);
    return reading;
  }
  ShapeCheck check(limits);
  // The true makes anything after the value an error, so noise behind the JSON fails here and
  // reaches the repair in tryDecodeJson; the false keeps comments from being accepted.
  if (!Json::sax_parse(text, &check, nlohmann::detail::input_format_t::json, true, false)) {
    // An empty refusal together with no value means "no JSON", which is the one case tryDecodeJson
    // goes on to repair.
    reading.refusal = check.notJson ? std::string() : std::move(check.refusal);
    return reading;
  }
  TreeBuilder builder;
  if (!Json::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true, false)) return reading;
  reading.value = std::move(builder.root);
  return reading;
}

namespace {
JsonReading decodeLogged(std::string_view text) {
  JsonReading reading = readJson(text);
  if (!reading.refusal.empty()) kLog.warning("JSON document refused: " + reading.refusal);
  return reading;
}
}  // namespace

std::optional<Json> decodeJson(std::string_view text) { return decodeLogged(text).value; }

std::optional<Json> tryDecodeJson(std::string_view text) {
  JsonReading reading = decodeLogged(text);
  if (reading.value) return std::move(reading.value);
  // A part of a refused document would only be refused again.
  if (!reading.refusal.empty()) return std::nullopt;
  kLog.finer("tryDecodeJson: invalid json data, try to repair");
  auto square = text.find('[');
  auto curly = text.find('{');
  if (square == std::string_view::npos && curly == std::string_view::npos) {
    kLog.warning("tryDecodeJson: input=" + std::string(text) + ", no opening bracket found");
    return std::nullopt;
  }
  // The bracket that opens first decides the kind. In ok: {"a":[1]} bye the curly one is at 4 and
  // the square one at 9, so the part from 4 to the last } at 12 is tried.
  bool isList = square != std::string_view::npos && (curly == std::string_view::npos || square < curly);
  auto start = isList ? square : curly;
  auto end = text.rfind(isList ? ']' : '}');
  // Also covers a closing bracket that stands only before the opening one, which would make the
  // length below wrap around.
  if (end == std::string_view::npos || end < start) {
    kLog.warning("tryDecodeJson: invalid json data, no closing bracket found");
    return std::nullopt;
  }
  reading = decodeLogged(text.substr(start, end - start + 1));
  if (reading.value) return std::move(reading.value);
  // The cut-out part can exceed a limit although the whole text was merely no JSON; decodeLogged
  // has already logged that.
  if (!reading.refusal.empty()) return std::nullopt;
  kLog.warning("tryDecodeJson: invalid json data could not be repaired");
  return std::nullopt;
}

void appendMember(Json& object, std::string key, Json value) {
  entriesOf(object).emplace_back(std::move(key), std::move(value));
}

// Looks for a repeat first and returns without touching the entries when there is none, so the
// copying below is paid only by objects that need it.
void dropRepeatedKeys(Json& object) {
  if (!object.is_object()) return;
  Entries& entries = entriesOf(object);
  const std::size_t count = entries.size();
  if (count < 2) return;
  // Comparing pairs is cheaper than a hash set for the small objects most
  // documents consist of.
  constexpr std::size_t kPairwiseUpTo = 32;
  bool repeated = false;
  if (count <= kPairwiseUpTo) {
    for (std::size_t i = 1; i < count && !repeated; ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (entries[i].first == entries[j].first) {
          repeated = true;
          break;
        }
      }
    }
  } else {
    std::unordered_set<std::string_view> seen;
    seen.reserve(count);
    for (const auto& entry : entries) {
      if (!seen.insert(entry.first).second) {
        repeated = true;
        break;
      }
    }
  }
  if (!repeated) return;
  std::unordered_map<std::string_view, std::size_t> placeOf;
  placeOf.reserve(count);
  Entries unique;
  unique.reserve(count);
  for (auto& [key, value] : entries) {
    // placeOf holds views of the keys in entries, so the key is copied into unique and the
    // originals stay intact. With a:1, b:2, a:3 the second a finds place 0 and overwrites its
    // value, leaving a:3, b:2.
    auto [at, fresh] = placeOf.try_emplace(key, unique.size());
    if (fresh) {
      unique.emplace_back(key, std::move(value));
    } else {
      unique[at->second].second = std::move(value);
    }
  }
  entries.swap(unique);
}

std::string jsonText(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "";
  // A nested map or list comes out as its JSON text.
  return it->is_string() ? it->get<std::string>() : it->dump();
}

int jsonInt(const Json& object, const char* key, int fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  // From here on the result is settled as the fallback; the rest only decides whether a log line
  // is due, as for the number 4294967296, which is an integer but fits no int.
  if (std::optional<int> number = jsonInteger<int>(*it, true)) return *number;
  std::string_view digits = it->is_string() ? std::string_view(it->get_ref<const std::string&>()) : "";
  if (digits.starts_with('-')) digits.remove_prefix(1);
  if (it->is_number_integer() || allDigits(digits)) {
    kLog.info(std::string("number of \"") + key + "\" out of range, taken as " + std::to_string(fallback));
  }
  return fallback;
}

}  // namespace helper
