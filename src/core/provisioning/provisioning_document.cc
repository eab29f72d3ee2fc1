#include "provisioning/provisioning_document.h"

#include <algorithm>
#include <string_view>

#include "config/yaml_map.h"
#include "helper/json_helper.h"
#include "helper/string_utils.h"
#include "morvane/xml2map.h"
#include "provisioning/provisioning_exception.h"

namespace provisioning {
namespace {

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
  if (!helper::StringUtils::isValidUtf8(text)) {
    throw ProvisioningDocumentError("document is not valid UTF-8");
  }
}

Json yamlToJson(const std::string& text) {
  try {
    return readYaml(text);
  } catch (const YamlError& e) {
    throw ProvisioningDocumentError(std::string("YAML document refused: ") + e.what());
  }
}

ProvisioningDocument readDocument(ProvisioningFormat format, std::string text) {
  ProvisioningDocument doc;
  doc.format = format;
  switch (format) {
    case ProvisioningFormat::json: {
      if (jsonNesting(text) > kMaxDocumentDepth) throw ProvisioningDocumentError("JSON document nested too deeply");
      std::optional<Json> value = helper::decodeJson(text);
      if (!value) throw ProvisioningDocumentError("not a JSON document, or an object with too many keys");
      doc.map = std::move(*value);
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
