#include "config/yaml_map.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <regex>
#include <stdexcept>
#include <string>

#include "logging/logger.h"

namespace {

const logging::Logger kLog("config");

struct TooLarge : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool isNullText(const std::string& s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Plain scalars as YAML 1.2's core schema types them.
Json plainScalar(const std::string& s) {
  if (isNullText(s)) return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  static const std::regex decimal("[-+]?[0-9]+");
  static const std::regex octal("0o[0-7]+");
  static const std::regex hex("0x[0-9a-fA-F]+");
  static const std::regex number("[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?");
  auto integer = [&](std::string_view digits, int base) -> Json {
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (error != std::errc() || end != digits.data() + digits.size()) return s;  // out of range: keep the text
    return negative ? -value : value;
  };
  if (std::regex_match(s, decimal)) return integer(s, 10);
  if (std::regex_match(s, octal)) return integer(std::string_view(s).substr(2), 8);
  if (std::regex_match(s, hex)) return integer(std::string_view(s).substr(2), 16);
  if (std::regex_match(s, number)) {
    double value = std::strtod(s.c_str(), nullptr);
    if (std::isfinite(value)) return value;
  }
  return s;
}

class Converter {
 public:
  explicit Converter(const YamlMapLimits& limits) : limits_(limits) {}

  Json convert(const YAML::Node& node, int depth) {
    if (depth > limits_.maxDepth) throw TooLarge("nesting deeper than " + std::to_string(limits_.maxDepth));
    if (++nodes_ > limits_.maxNodes) throw TooLarge("more than " + std::to_string(limits_.maxNodes) + " nodes");
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return nullptr;
      case YAML::NodeType::Scalar:
        // "?" marks a plain scalar; quoted ones and explicit tags stay texts.
        return node.Tag() == "?" ? plainScalar(node.Scalar()) : Json(node.Scalar());
      case YAML::NodeType::Sequence: {
        Json list = Json::array();
        for (const auto& item : node) list.push_back(convert(item, depth + 1));
        return list;
      }
      case YAML::NodeType::Map: {
        Json map = Json::object();
        for (const auto& entry : node) {
          if (!entry.first.IsScalar() && !entry.first.IsNull()) throw std::invalid_argument("map key is no scalar");
          std::string key = entry.first.IsNull() ? "null" : entry.first.Scalar();
          map[key] = convert(entry.second, depth + 1);
        }
        return map;
      }
    }
    return nullptr;
  }

 private:
  const YamlMapLimits& limits_;
  std::size_t nodes_ = 0;
};

}  // namespace

std::optional<Json> yamlToMap(std::string_view text, const YamlMapLimits& limits) {
  if (text.size() > limits.maxInputBytes) {
    kLog.warning("YAML document too large: " + std::to_string(text.size()) + " bytes");
    return std::nullopt;
  }
  try {
    YAML::Node root = YAML::Load(std::string(text));
    return Converter(limits).convert(root, 0);
  } catch (const std::exception& e) {
    kLog.warning("could not read YAML document", e.what());
    return std::nullopt;
  }
}
