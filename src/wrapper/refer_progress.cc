#include "refer_progress.h"

#include <strings.h>

#include <cstring>

namespace pjw {
namespace {

constexpr std::size_t kMaxReason = 128;

thread_local std::optional<std::pair<int, std::string>> underWay;

}  // namespace

std::optional<std::pair<int, std::string>> sipfragStatus(const std::string& body) {
  static const std::string kVersion = "SIP/2.0 ";
  if (body.compare(0, kVersion.size(), kVersion) != 0 || body.size() < kVersion.size() + 3) return std::nullopt;
  int code = 0;
  for (std::size_t i = kVersion.size(); i < kVersion.size() + 3; ++i) {
    if (body[i] < '0' || body[i] > '9') return std::nullopt;
    code = code * 10 + (body[i] - '0');
  }
  if (code < 100 || code > 699) return std::nullopt;
  std::size_t at = kVersion.size() + 3;
  if (at < body.size() && body[at] != ' ' && body[at] != '\r' && body[at] != '\n') return std::nullopt;
  std::string reason;
  if (at < body.size() && body[at] == ' ') {
    const std::size_t end = body.find_first_of("\r\n", at + 1);
    reason = body.substr(at + 1, std::min(end == std::string::npos ? body.size() : end, at + 1 + kMaxReason) - at - 1);
  }
  return std::pair(code, reason);
}

const std::optional<std::pair<int, std::string>>& referProgressUnderWay() { return underWay; }

ReferNotifyScope::ReferNotifyScope(const belle_sip_request_t* notify) {
  underWay.reset();
  const belle_sip_message_t* message = BELLE_SIP_MESSAGE(notify);
  const char* method = belle_sip_request_get_method(notify);
  auto* event = belle_sip_message_get_header_by_type(message, belle_sip_header_event_t);
  const char* package = event ? belle_sip_header_event_get_package_name(event) : nullptr;
  if (method == nullptr || std::strcmp(method, "NOTIFY") != 0 || package == nullptr ||
      strcasecmp(package, "refer") != 0) {
    return;
  }
  // belle-sip reads the body without changing the message.
  const char* body = belle_sip_message_get_body(const_cast<belle_sip_message_t*>(message));
  if (body == nullptr) return;
  underWay = sipfragStatus(std::string(body, belle_sip_message_get_body_size(message)));
}

ReferNotifyScope::~ReferNotifyScope() { underWay.reset(); }

}  // namespace pjw
