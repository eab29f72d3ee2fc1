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

// The address a request names, or null when the text is empty or no SIP
// address. The caller owns the result.
inline LinphoneAddress* parsedAddress(const std::string& text) {
  if (text.empty()) return nullptr;
  return linphone_factory_create_address(linphone_factory_get(), text.c_str());
}

// The proxy configuration behind an account, through which its calls and
// subscriptions go.
inline LinphoneProxyConfig* proxyOf(LinphoneCore* core, LinphoneAccount* account) {
  const LinphoneAddress* identity =
      linphone_account_params_get_identity_address(linphone_account_get_params(account));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  for (const bctbx_list_t* it = linphone_core_get_proxy_config_list(core); it; it = it->next) {
    auto* proxy = static_cast<LinphoneProxyConfig*>(it->data);
    const LinphoneAddress* other = linphone_proxy_config_get_identity_address(proxy);
    if (identity && other && linphone_address_weak_equal(identity, other)) return proxy;
  }
#pragma GCC diagnostic pop
  return nullptr;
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
