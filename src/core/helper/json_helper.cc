#include "helper/json_helper.h"

#include <cstddef>
#include <string>
#include <vector>

#include "logging/logger.h"

namespace helper {
namespace {
const logging::Logger kLog("JsonHelper");

enum class Refusal { none, notJson, tooDeep, tooManyKeys };

// A counting pass refuses documents that nest too deep or have objects with
// too many keys before any value is built (the pass itself keeps no stack of
// its own beyond one count per open object).
class ShapeCheck : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    keys_.push_back(0);
    return enter();
  }
  bool key(string_t&) override {
    if (++keys_.back() <= kMaxJsonKeysPerObject) return true;
    refusal = Refusal::tooManyKeys;
    return false;
  }
  bool end_object() override {
    keys_.pop_back();
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    refusal = Refusal::notJson;
    return false;
  }

  Refusal refusal = Refusal::none;

 private:
  bool enter() {
    if (++depth_ <= kMaxJsonDepth) return true;
    refusal = Refusal::tooDeep;
    return false;
  }
  std::vector<std::size_t> keys_;
  std::size_t depth_ = 0;
};

std::optional<Json> decode(std::string_view text, Refusal& refusal) {
  ShapeCheck check;
  if (!Json::sax_parse(text, &check, nlohmann::detail::input_format_t::json, true, false)) {
    refusal = check.refusal == Refusal::none ? Refusal::notJson : check.refusal;
    if (refusal == Refusal::tooDeep) {
      kLog.warning("JSON document refused: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    } else if (refusal == Refusal::tooManyKeys) {
      kLog.warning("JSON document refused: an object has more than " + std::to_string(kMaxJsonKeysPerObject) +
                   " keys");
    }
    return std::nullopt;
  }
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    refusal = Refusal::notJson;
    return std::nullopt;
  }
  refusal = Refusal::none;
  return value;
}

}  // namespace

std::optional<Json> decodeJson(std::string_view text) {
  Refusal refusal = Refusal::none;
  return decode(text, refusal);
}

std::optional<Json> tryDecodeJson(std::string_view text) {
  Refusal refusal = Refusal::none;
  if (auto value = decode(text, refusal)) return value;
  // A part of a refused document would only be refused again.
  if (refusal != Refusal::notJson) return std::nullopt;
  kLog.finer("tryDecodeJson: invalid json data, try to repair");
  auto square = text.find('[');
  auto curly = text.find('{');
  if (square == std::string_view::npos && curly == std::string_view::npos) {
    kLog.warning("tryDecodeJson: input=" + std::string(text) + ", no opening bracket found");
    return std::nullopt;
  }
  bool isList = square != std::string_view::npos && (curly == std::string_view::npos || square < curly);
  auto start = isList ? square : curly;
  auto end = text.rfind(isList ? ']' : '}');
  if (end == std::string_view::npos || end < start) {
    kLog.warning("tryDecodeJson: invalid json data, no closing bracket found");
    return std::nullopt;
  }
  if (auto value = decode(text.substr(start, end - start + 1), refusal)) return value;
  if (refusal != Refusal::notJson) return std::nullopt;
  kLog.warning("tryDecodeJson: invalid json data could not be repaired");
  return std::nullopt;
}

std::string jsonText(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

int jsonInt(const Json& object, const char* key, int fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  if (it->is_number_integer()) return it->get<int>();
  if (it->is_string()) {
    try {
      return std::stoi(it->get<std::string>());
    } catch (const std::exception&) {
    }
  }
  return fallback;
}

}  // namespace helper
