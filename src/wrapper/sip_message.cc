#include "sip_message.h"

namespace pjw {

const std::vector<std::string>& knownHeaderNames() {
  static const std::vector<std::string> names = {
      "Via", "From", "To", "Call-ID", "CSeq", "Contact", "Server", "User-Agent", "Expires",
      "Date", "Supported", "Allow", "Allow-Events", "Require", "Content-Type", "Call-Info",
      "Alert-Info", "P-Asserted-Identity", "P-Preferred-Identity", "Remote-Party-ID", "Privacy",
      "Replaces", "Referred-By", "Reason", "Subject", "Organization", "History-Info",
      "Diversion", "Warning", "Retry-After", "Session-Expires", "Min-SE", "Record-Route", "Path",
      "Service-Route", "Event", "Subscription-State", "Min-Expires", "X-Resume", "Refer-To", "Content-Length"};
  return names;
}

Json buildSipMessage(const std::string& method, std::optional<int> code,
                     const std::optional<std::string>& reason, const HeaderLookup& lookup,
                     const std::string& body) {
  Json message = Json::object();
  message["method"] = method;
  if (code) message["code"] = *code;
  message["reason"] = reason ? Json(*reason) : Json(nullptr);
  Json headers = Json::array();
  if (lookup) {
    for (const std::string& name : knownHeaderNames()) {
      const char* value = lookup(name.c_str());
      if (value == nullptr) continue;
      headers.push_back({{"name", name}, {"printed", name + ": " + value}});
    }
  }
  message["headers"] = std::move(headers);
  message["body"] = body;
  return message;
}

}  // namespace pjw
