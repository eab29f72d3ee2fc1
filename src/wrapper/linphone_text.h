#pragma once
// Small text helpers around liblinphone values.
#include <string>

#include <linphone/core.h>
#include <nlohmann/json.hpp>

namespace pjw {

inline std::string addressText(const LinphoneAddress* address) {
  if (address == nullptr) return {};
  char* text = linphone_address_as_string(address);
  std::string result = text ? text : "";
  bctbx_free(text);
  return result;
}

// A header value of a request: one text, or a list of texts joined by ", ".
inline std::string joinedHeaderValue(const nlohmann::ordered_json& values) {
  if (values.is_string()) return values.get<std::string>();
  std::string joined;
  if (!values.is_array()) return joined;
  for (const auto& v : values) {
    if (!v.is_string()) continue;
    if (!joined.empty()) joined += ", ";
    joined += v.get<std::string>();
  }
  return joined;
}

}  // namespace pjw
