/*
 * Reads the status line at the head of a sipfrag body and holds it while a ReferNotifyScope lives.
 * The constructor fills underWay, referProgressUnderWay hands it out by reference, and the
 * destructor empties it, so a caller that needs the value longer must copy it.
 */
#include "refer_progress.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "inbound/sip_fields.h"

namespace pjw {
namespace {

constexpr std::size_t kMaxReason = 128;

// One slot for each thread: only code on the scope's own thread sees it, and scopes do not nest.
thread_local std::optional<std::pair<int, std::string>> underWay;

}  // namespace

std::optional<std::pair<int, std::string>> sipfragStatus(const std::string& body) {
  // Its status line, as every status line is read (inbound/sip_fields.h).
  const std::string_view line = std::string_view(body).substr(0, std::min(body.find_first_of("\r\n"), body.size()));
  const std::optional<StartLine> start = readStartLine(line);
  if (!start || !start->answer || start->status < 100 || start->status > 699) return std::nullopt;
  // The reason starts after 12 bytes: "SIP/2.0 182 Queued" gives 182 and "Queued". A line that
  // ends with its code gives an empty reason.
  const std::size_t reasonAt = std::string_view("SIP/2.0 200 ").size();
  return std::pair(start->status, std::string(line.substr(std::min(reasonAt, line.size()), kMaxReason)));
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
