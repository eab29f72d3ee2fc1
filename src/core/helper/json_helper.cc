#include "helper/json_helper.h"

#include <cstddef>
#include <string>
#include <vector>

#include "logging/logger.h"

namespace helper {
namespace {
const logging::Logger kLog("JsonHelper");

// A counting pass refuses objects with too many keys before the value is built.
class KeyCounter : public nlohmann::json_sax<Json> {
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
    return true;
  }
  bool key(string_t&) override { return ++keys_.back() <= kMaxJsonKeysPerObject; }
  bool end_object() override {
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  std::vector<std::size_t> keys_;
};

}  // namespace

std::optional<Json> decodeJson(std::string_view text) {
  KeyCounter counter;
  if (!Json::sax_parse(text, &counter, nlohmann::detail::input_format_t::json, true, false)) return std::nullopt;
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<Json> tryDecodeJson(std::string_view text) {
  if (auto value = decodeJson(text)) return value;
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
  if (auto value = decodeJson(text.substr(start, end - start + 1))) return value;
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
