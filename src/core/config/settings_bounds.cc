#include "config/settings_bounds.h"

#include <vector>

#include "config/config.h"
#include "helper/string_utils.h"
#include "morvane/xml2map.h"

namespace {

// Whether a text or key anywhere in `value` holds a NUL; each value looked
// at once, without recursion.
bool holdsNul(const Json& value) {
  std::vector<const Json*> open{&value};
  while (!open.empty()) {
    const Json* at = open.back();
    open.pop_back();
    if (at->is_string() && at->get_ref<const std::string&>().find('\0') != std::string::npos) return true;
    if (at->is_object()) {
      for (auto it = at->begin(); it != at->end(); ++it) {
        if (it.key().find('\0') != std::string::npos) return true;
        open.push_back(&it.value());
      }
    } else if (at->is_array()) {
      for (const Json& item : *at) open.push_back(&item);
    }
  }
  return false;
}

SettingsRefusal unreadable(std::string reason) { return {SettingsRefusal::Kind::unreadable, std::move(reason)}; }

}  // namespace

std::optional<SettingsRefusal> settingsRefusal(const Config& config) {
  const std::string xml = config.getXmlText(true);
  if (auto beyond = morvane::xmlLimitRefusal(xml, kSettingsXmlLimits)) {
    return SettingsRefusal{SettingsRefusal::Kind::beyondBounds,
                           "the settings it results in are beyond the bounds of settings XML: " + *beyond};
  }
  // Read back as the next run, start and import read it: texts can hold what
  // settings XML cannot, and such settings, once stored, fail every later
  // XML merge and the import of their export.
  if (!helper::StringUtils::isUtf8Text(xml)) return unreadable("the settings it results in are not UTF-8 text");
  std::optional<Json> map = morvane::Xml2Map(xml).transform();
  if (!map) {
    std::string error;
    morvane::parseOutsideXml(xml, morvane::BlankText::keep, &error, kSettingsXmlLimits);
    return unreadable("the settings XML it results in could not be read back: " +
                      (error.empty() ? "unknown reason" : error));
  }
  // The writer ends a text at a NUL; the rest would be lost without a word.
  if (holdsNul(config.toMap())) {
    return unreadable("the settings XML it results in would cut a text at a NUL");
  }
  return std::nullopt;
}

std::optional<std::string> writtenSettingsRefusal(const Config& config) {
  std::optional<SettingsRefusal> refusal = settingsRefusal(config);
  if (!refusal) return std::nullopt;
  return std::move(refusal->reason);
}
