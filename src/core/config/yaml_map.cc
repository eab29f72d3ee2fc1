#include "config/yaml_map.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "helper/number_text.h"
#include "logging/logger.h"

namespace {

const logging::Logger kLog("config");

bool isNullText(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

bool allOf(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isOctal(char c) { return c >= '0' && c <= '7'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// [-+]? ( "." digits | digits ( "." digits? )? ) ( [eE] [-+]? digits )?
bool isFloat(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t intStart = i;
  while (i < s.size() && isDigit(s[i])) ++i;
  bool intDigits = i > intStart;
  bool fracDigits = false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t fracStart = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    fracDigits = i > fracStart;
  }
  if (!intDigits && !fracDigits) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t expStart = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == expStart) return false;
  }
  return i == s.size();
}

// A plain scalar as YAML 1.2's core schema types it; checked by hand, in
// one pass, since documents come from peers.
Json plainScalar(const std::string& s) {
  if (isNullText(s)) return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  auto integer = [&](std::string_view digits, int base, bool negative) -> Json {
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
    if (ec != std::errc() || end != digits.data() + digits.size()) return s;  // too large: keep the text
    return negative ? -v : v;
  };
  std::string_view view(s);
  std::string_view unsignedPart = (s[0] == '-' || s[0] == '+') ? view.substr(1) : view;
  if (allOf(unsignedPart, isDigit)) return integer(unsignedPart, 10, s[0] == '-');
  if (view.starts_with("0o") && allOf(view.substr(2), isOctal)) return integer(view.substr(2), 8, false);
  if (view.starts_with("0x") && allOf(view.substr(2), isHex)) return integer(view.substr(2), 16, false);
  if (isFloat(view)) {
    if (auto d = helper::parseDecimal(view); d && std::isfinite(*d)) return *d;
  }
  // Infinities and NaN (".inf", ".nan") do not fit Json; they stay texts.
  return s;
}

// A scalar with its tag: "?" marks a plain scalar, "!" a quoted one; an
// explicit core-schema tag (!!str, !!int, ...) decides itself.
Json scalar(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  const std::string& text = node.Scalar();
  if (tag == "?") return plainScalar(text);
  if (tag == "tag:yaml.org,2002:null") return nullptr;
  if (tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float" || tag == "tag:yaml.org,2002:bool") {
    return plainScalar(text);
  }
  return text;
}

class Converter {
 public:
  explicit Converter(const YamlMapLimits& limits) : limits_(limits) {}

  Json convert(const YAML::Node& node, int depth) {
    if (depth > limits_.maxDepth) throw YamlError("nesting deeper than " + std::to_string(limits_.maxDepth));
    if (++nodes_ > limits_.maxNodes) throw YamlError("more than " + std::to_string(limits_.maxNodes) + " nodes");
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return nullptr;
      case YAML::NodeType::Scalar:
        return scalar(node);
      case YAML::NodeType::Sequence: {
        Json list = Json::array();
        for (const auto& item : node) list.push_back(convert(item, depth + 1));
        return list;
      }
      case YAML::NodeType::Map: {
        if (node.size() > limits_.maxKeysPerMap) {
          throw YamlError("a map with more than " + std::to_string(limits_.maxKeysPerMap) + " keys");
        }
        Json map = Json::object();
        for (const auto& entry : node) {
          if (!entry.first.IsScalar() && !entry.first.IsNull()) throw YamlError("map key is no scalar");
          std::string key = entry.first.IsNull() ? "null" : entry.first.Scalar();
          // Appended unsearched; a repeated key is resolved once at the end.
          helper::appendMember(map, std::move(key), convert(entry.second, depth + 1));
        }
        helper::dropRepeatedKeys(map);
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

Json readYaml(std::string_view text, const YamlMapLimits& limits) {
  if (text.size() > limits.maxInputBytes) {
    throw YamlError("document too large: " + std::to_string(text.size()) + " bytes");
  }
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    throw YamlError(std::string("not a YAML document: ") + e.what());
  }
  return Converter(limits).convert(root, 0);
}

std::optional<Json> yamlToMap(std::string_view text, const YamlMapLimits& limits) {
  try {
    return readYaml(text, limits);
  } catch (const std::exception& e) {
    kLog.warning("could not read YAML document", e.what());
    return std::nullopt;
  }
}
