#include "stack_framing.h"

#include <belle-sip/belle-sip.h>

#include <string_view>

namespace pjw {

std::string stackFramingProblem(const std::string& message) {
  if (message.find_first_not_of("\r\n") == std::string::npos) return {};  // keep-alive
  const std::size_t headEnd = message.find("\r\n\r\n");
  if (headEnd == std::string::npos) return "no end of the head";
  // Every message start the stack looks for names its version. In a body
  // without one it finds none and drops that rest (with the sender's next
  // datagram at the latest), so the parse (half a millisecond for an
  // INVITE's head) is spared.
  const std::string_view body = std::string_view(message).substr(headEnd + 4);
  if (body.find("SIP/2.0") == std::string_view::npos && body.find("HTTP/1.") == std::string_view::npos) return {};
  // The stack parses the head alone, ended by a NUL as here.
  const std::string head = message.substr(0, headEnd + 4);
  std::size_t parsed = 0;
  belle_sip_message_t* parsedMessage = belle_sip_message_parse_raw(head.c_str(), head.size(), &parsed);
  if (parsedMessage == nullptr) return "a head the stack cannot parse";
  belle_sip_object_ref(parsedMessage);
  std::string problem;
  const auto* length = belle_sip_message_get_header_by_type(parsedMessage, belle_sip_header_content_length_t);
  if (parsed != head.size()) {
    problem = "a head the stack parses only in part";
  } else if ((length == nullptr ? 0 : belle_sip_header_content_length_get_content_length(length)) != body.size()) {
    problem = "a Content-Length the stack reads otherwise";
  }
  belle_sip_object_unref(parsedMessage);
  return problem;
}

}  // namespace pjw
