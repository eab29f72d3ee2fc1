#include "stack_framing.h"

#include <belle-sip/belle-sip.h>

#include <string_view>

namespace pjw {

StackReading stackReadsHead(const std::string& head, std::size_t contentLength) {
  // The stack parses the head alone, ended by a NUL as here.
  std::size_t parsed = 0;
  belle_sip_message_t* message = belle_sip_message_parse_raw(head.c_str(), head.size(), &parsed);
  if (message == nullptr) return StackReading::unparsed;
  belle_sip_object_ref(message);
  const auto* length = belle_sip_message_get_header_by_type(message, belle_sip_header_content_length_t);
  const std::size_t read = length == nullptr ? 0 : belle_sip_header_content_length_get_content_length(length);
  const StackReading reading = parsed != head.size()    ? StackReading::unparsed
                               : read != contentLength ? StackReading::otherLength
                                                       : StackReading::whole;
  belle_sip_object_unref(message);
  return reading;
}

std::string stackFramingProblem(const std::string& message) {
  if (message.find_first_not_of("\r\n") == std::string::npos) return {};  // keep-alive
  const std::size_t headEnd = message.find("\r\n\r\n");
  if (headEnd == std::string::npos) return "no end of the head";
  // Every message start the stack looks for names its version. In a body
  // without one it finds none and drops that rest (with the sender's next
  // datagram at the latest).
  const std::string_view body = std::string_view(message).substr(headEnd + 4);
  if (body.find("SIP/2.0") == std::string_view::npos && body.find("HTTP/1.") == std::string_view::npos) return {};
  switch (stackReadsHead(message.substr(0, headEnd + 4), body.size())) {
    case StackReading::whole: return {};
    case StackReading::unparsed: return "a head the stack cannot parse";
    case StackReading::otherLength: return "a Content-Length the stack reads otherwise";
  }
  return {};
}

}  // namespace pjw
