#include "provisioning/provisioning_document.h"

#include <glib.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "morvane/xml2map.h"
#include "provisioning/provisioning_exception.h"

namespace provisioning {
namespace {

// Aliases can make a small YAML text stand for an enormous tree.
constexpr std::size_t kMaxYamlValues = 1'000'000;

// Deepest nesting of brackets outside strings: the JSON parser's own limit
// is far above what later recursive walks of the tree survive.
int jsonNesting(std::string_view text) {
  int depth = 0, most = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      most = std::max(most, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return most;
}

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

// A plain scalar as YAML's core schema reads it.
Json plainScalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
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
    double d = std::strtod(s.c_str(), nullptr);
    if (std::isfinite(d)) return d;
  }
  // Infinities and NaN (".inf", ".nan") do not fit Json; they stay texts.
  return s;
}

Json convert(const YAML::Node& node, std::size_t& budget, int depth) {
  if (budget == 0) throw ProvisioningDocumentError("YAML document expands to too many values");
  --budget;
  if (depth > kMaxDocumentDepth) throw ProvisioningDocumentError("YAML document nested too deeply");
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return nullptr;
    case YAML::NodeType::Scalar:
      // Quoted scalars carry the tag "!", plain ones "?".
      return node.Tag() == "!" ? Json(node.Scalar()) : plainScalar(node.Scalar());
    case YAML::NodeType::Sequence: {
      Json list = Json::array();
      for (const auto& item : node) list.push_back(convert(item, budget, depth + 1));
      return list;
    }
    case YAML::NodeType::Map: {
      Json map = Json::object();
      for (const auto& entry : node) {
        const YAML::Node& key = entry.first;
        if (!key.IsScalar()) throw ProvisioningDocumentError("YAML map key is not a scalar");
        map[key.Scalar()] = convert(entry.second, budget, depth + 1);
      }
      return map;
    }
  }
  return nullptr;
}

}  // namespace

const char* formatName(ProvisioningFormat format) {
  switch (format) {
    case ProvisioningFormat::json:
      return "json";
    case ProvisioningFormat::yaml:
      return "yaml";
    case ProvisioningFormat::xml:
      return "xml";
  }
  return "json";
}

void requireUtf8(std::string_view text) {
  if (!g_utf8_validate_len(text.data(), text.size(), nullptr)) {
    throw ProvisioningDocumentError("document is not valid UTF-8");
  }
}

Json yamlToJson(const std::string& text) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    throw ProvisioningDocumentError(std::string("not a YAML document: ") + e.what());
  }
  std::size_t budget = kMaxYamlValues;
  return convert(root, budget, 0);
}

ProvisioningDocument readDocument(ProvisioningFormat format, std::string text) {
  ProvisioningDocument doc;
  doc.format = format;
  switch (format) {
    case ProvisioningFormat::json: {
      if (jsonNesting(text) > kMaxDocumentDepth) throw ProvisioningDocumentError("JSON document nested too deeply");
      Json value = Json::parse(text, nullptr, false);
      if (value.is_discarded()) throw ProvisioningDocumentError("not a JSON document");
      doc.map = std::move(value);
      break;
    }
    case ProvisioningFormat::yaml:
      doc.map = yamlToJson(text);
      break;
    case ProvisioningFormat::xml:
      doc.map = morvane::Xml2Map(text).transform();
      doc.text = std::move(text);
      return doc;
  }
  if (!doc.map->is_object()) {
    throw ProvisioningDocumentError(std::string(formatName(format)) + " document holds no map at the top");
  }
  doc.text = std::move(text);
  return doc;
}

}  // namespace provisioning
