/*
 * Checks whether a text can name an XML element and logs entries whose key cannot.
 */
#include "config/xml_element.h"

#include "config/field_xml.h"
#include "logging/logger.h"

namespace {
const logging::Logger kLog("config");

bool asciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
}  // namespace

bool isXmlElementName(const std::string& name) {
  if (name.empty()) return false;
  // Unsigned, since a signed char holding a non-ASCII UTF-8 byte would be negative and fail the
  // 0x80 test.
  const auto first = static_cast<unsigned char>(name.front());
  // "1a" fails here, while "a1" passes this and the loop.
  if (!(asciiLetter(first) || first == '_' || first == ':' || first >= 0x80)) return false;
  // "xml..." names are reserved but still well-formed; libxml2 accepts them.
  for (unsigned char c : name) {
    if (asciiLetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' || c == ':' || c >= 0x80) continue;
    return false;
  }
  return true;
}

namespace cfgxml {
// Only logs; skipping the entry is left to the caller.
void warnUnwritableKey(const std::string& field, const std::string& key) {
  kLog.warning("entry '" + key + "' of " + field + " left out of the settings XML: the key is no element name");
}
}  // namespace cfgxml
