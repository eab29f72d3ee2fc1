#include "helper/json_helper.h"

#include <string>

#include "logging/logger.h"

namespace helper {
namespace {
const logging::Logger kLog("JsonHelper");

std::optional<Json> decode(std::string_view text) {
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}
}  // namespace

std::optional<Json> tryDecodeJson(std::string_view text) {
  if (auto value = decode(text)) return value;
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
  if (auto value = decode(text.substr(start, end - start + 1))) return value;
  kLog.warning("tryDecodeJson: invalid json data could not be repaired");
  return std::nullopt;
}

}  // namespace helper
