#include "stack_framing.h"

#include <belle-sip/belle-sip.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "header_names.h"
#include "sip_text.h"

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

bool stackKeepsAnswerLines(std::string_view head) {
  // The headers, by the names belle-sip files them under; how many of each
  // the head gives.
  struct Kept {
    const char* name;
    const char* lower;
    std::size_t given = 0;
  };
  Kept kept[] = {{"Via", "via"}, {"From", "from"}, {"To", "to"}, {"Call-ID", "call-id"}, {"CSeq", "cseq"}};
  const std::size_t startEnd = head.find("\r\n");
  if (startEnd == std::string_view::npos) return false;
  std::string lines(head.substr(0, startEnd + 2));
  for (std::size_t pos = startEnd + 2; pos < head.size();) {
    const std::size_t end = std::min(head.find("\r\n", pos), head.size());
    const std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    const std::optional<HeaderLine> header = headerLine(line);
    if (!header) continue;
    for (Kept& k : kept) {
      if (!isStackHeader(header->name, k.lower)) continue;
      // Each via-parm is a header of its own (the checks wrote no comma
      // elsewhere in a Via).
      k.given += k.name == std::string_view("Via") ? 1 + static_cast<std::size_t>(std::count(line.begin(), line.end(), ',')) : 1;
      lines.append(line).append("\r\n");
    }
  }
  lines += "\r\n";
  std::size_t parsed = 0;
  belle_sip_message_t* message = belle_sip_message_parse_raw(lines.c_str(), lines.size(), &parsed);
  if (message == nullptr) return false;
  belle_sip_object_ref(message);
  bool all = parsed == lines.size();
  for (const Kept& k : kept) {
    std::size_t found = 0;
    for (const belle_sip_list_t* h = belle_sip_message_get_headers(message, k.name); h != nullptr; h = h->next) ++found;
    all = all && found == k.given;
  }
  belle_sip_object_unref(message);
  return all;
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
