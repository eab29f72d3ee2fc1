/*
 * Builds the events' message objects from two kinds of source. For a message liblinphone shows
 * only by header name, buildSipMessage first looks for the kept copy of the whole message and
 * falls back to asking for each known name. For belle-sip's own answers and requests,
 * answerMessage and sentRequestMessage read the headers and body from the message itself.
 */
#include "sip_message.h"

#include <strings.h>

#include <sstream>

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

std::optional<ReceivedMessage> receivedMessageOf(const std::string& method, std::optional<int> code,
                                                 const HeaderLookup& lookup) {
  // An empty lookup is allowed and finds nothing; buildSipMessage then leaves the header list
  // empty.
  if (!lookup) return std::nullopt;
  // Copied at once: liblinphone may answer each lookup in the same buffer.
  const char* callIdValue = lookup("Call-ID");
  if (callIdValue == nullptr) return std::nullopt;
  const std::string callId = callIdValue;
  const char* cseqValue = lookup("CSeq");
  if (cseqValue == nullptr) return std::nullopt;
  const std::string cseq = cseqValue;
  std::istringstream in(cseq);
  std::string number;
  std::string cseqMethod;
  // A CSeq of "314 INVITE" splits into the number and the method. The method must match exactly,
  // case included, or the message counts as not kept.
  if (!(in >> number >> cseqMethod) || cseqMethod != method) return std::nullopt;
  return receivedMessage(callId, cseq, code);
}

Json buildSipMessage(const std::string& method, std::optional<int> code,
                     const std::optional<std::string>& reason, const HeaderLookup& lookup,
                     const std::string& body) {
  Json message = Json::object();
  message["method"] = method;
  if (code) message["code"] = *code;
  message["reason"] = reason ? Json(*reason) : Json(nullptr);
  Json headers = Json::array();
  // The kept copy is preferred since it also has headers outside the known list. In the fallback
  // each name appears at most once, in the order of that list, with the one value the lookup
  // gives.
  if (auto received = receivedMessageOf(method, code, lookup)) {
    for (auto& [name, printed] : received->headers) headers.push_back({{"name", name}, {"printed", printed}});
  } else if (lookup) {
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

Json answerMessage(const belle_sip_response_t* response) {
  auto* message = BELLE_SIP_MESSAGE(const_cast<belle_sip_response_t*>(response));
  const auto* cseq = belle_sip_message_get_header_by_type(message, belle_sip_header_cseq_t);
  const char* method = cseq ? belle_sip_header_cseq_get_method(cseq) : nullptr;
  const char* phrase = belle_sip_response_get_reason_phrase(response);
  const char* body = belle_sip_message_get_body(message);
  Json result = Json::object();
  result["method"] = method ? method : "";
  result["code"] = belle_sip_response_get_status_code(response);
  result["reason"] = phrase ? Json(phrase) : Json(nullptr);
  Json headers = Json::array();
  for (auto& [name, printed] : printedHeaders(message, true)) headers.push_back({{"name", name}, {"printed", printed}});
  result["headers"] = std::move(headers);
  // Built with the body's size rather than up to the first zero byte, so a binary body keeps its
  // full length.
  result["body"] = body ? std::string(body, belle_sip_message_get_body_size(message)) : std::string();
  return result;
}

Json sentRequestMessage(const belle_sip_request_t* request) {
  auto* message = BELLE_SIP_MESSAGE(const_cast<belle_sip_request_t*>(request));
  const char* body = belle_sip_message_get_body(message);
  Json headers = Json::array();
  for (auto& [name, printed] : printedHeaders(message, true)) {
    // Header names are compared without regard to case, as SIP defines them, so credentials
    // written as "authorization" are left out too.
    if (strcasecmp(name.c_str(), "Authorization") == 0 || strcasecmp(name.c_str(), "Proxy-Authorization") == 0) {
      continue;
    }
    headers.push_back({{"name", name}, {"printed", printed}});
  }
  // A request has no status, so the object carries no "code" at all, while "reason" is there as
  // null, as buildSipMessage gives it when it has none.
  return {{"method", belle_sip_request_get_method(request)},
          {"reason", nullptr},
          {"headers", std::move(headers)},
          {"body", body ? std::string(body, belle_sip_message_get_body_size(message)) : std::string()}};
}

}  // namespace pjw
