/*
 * Makes text fit for the log by putting a byte count where the text of a message stood.
 * withoutMessageBodies works on printed SIP traffic and finds each MESSAGE request's body by its
 * head, while requestForLog works on a JSON request. Both return a new string and leave their
 * argument as it was.
 */
#include "log_text.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>

#include "inbound/header_names.h"
#include "inbound/sip_text.h"

namespace pjw {
namespace {

// Lines are split at '\n', so a CRLF line still ends in '\r'; without this the empty line and the
// " SIP/2.0" ending would not be recognised.
std::string_view withoutCr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The Content-Length of a header line ("Content-Length: 14", "l: 14"), if it is one.
std::optional<std::size_t> contentLengthOf(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view name = line.substr(0, colon);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  if (!isStackHeader(name, "content-length")) return std::nullopt;
  std::size_t value = 0;
  bool digits = false;
  for (char c : line.substr(colon + 1)) {
    if (c == ' ' && !digits) continue;
    // The bound is tested before multiplying, so the value stays at or below 1000000009 and fits
    // 32 bits. A blank after a digit ends the number: "14 5" is 14.
    if (!std::isdigit(static_cast<unsigned char>(c)) || value > 100000000) break;
    value = value * 10 + static_cast<std::size_t>(c - '0');
    digits = true;
  }
  if (!digits) return std::nullopt;
  return value;
}

}  // namespace

// `pos` is where the search goes on, and `copied` is how far `text` is already accounted for in
// `out`; heads and other lines are copied unchanged.
std::string withoutMessageBodies(const std::string& text) {
  static constexpr std::string_view kMethod = "MESSAGE ";
  std::string out;
  std::size_t copied = 0;
  std::size_t pos = 0;
  std::size_t lastBodyEnd = std::string::npos;  // where a message printed before ended
  while ((pos = text.find(kMethod, pos)) != std::string::npos) {
    std::size_t lineEnd = text.find('\n', pos);
    if (lineEnd == std::string::npos) break;
    const std::string_view requestLine = withoutCr(std::string_view(text).substr(pos, lineEnd - pos));
    // A request starts a line, or follows the previous message's body at once.
    const bool startsLine = pos == 0 || text[pos - 1] == '\n' || pos == lastBodyEnd;
    // Moved on before the tests, so that `continue` cannot find the same match again.
    pos = lineEnd;
    if (!startsLine || !requestLine.ends_with(" SIP/2.0")) continue;
    // The head's lines, up to the empty line before the body.
    std::optional<std::size_t> length;
    std::size_t bodyStart = std::string::npos;
    for (std::size_t line = lineEnd + 1; line < text.size();) {
      std::size_t end = text.find('\n', line);
      if (end == std::string::npos) end = text.size();
      const std::string_view header = withoutCr(std::string_view(text).substr(line, end - line));
      if (header.empty()) {
        // A last line of a lone '\r' counts as empty with no '\n' after it; end + 1 would then lie
        // past the text.
        bodyStart = std::min(end + 1, text.size());
        break;
      }
      if (auto value = contentLengthOf(header)) length = value;
      line = end + 1;
    }
    if (bodyStart == std::string::npos) break;  // the head is not whole: no body printed
    // Without a length the rest of the text counts as body; a length beyond the printed text is
    // cut to it.
    const std::size_t bodyEnd = length ? std::min(text.size(), bodyStart + *length) : text.size();
    // Resuming after the body keeps a "MESSAGE " inside it from being taken for a request.
    pos = bodyEnd;
    lastBodyEnd = bodyEnd;
    if (bodyEnd == bodyStart) continue;
    out.append(text, copied, bodyStart - copied);
    out += "[message text of " + std::to_string(bodyEnd - bodyStart) + " bytes not logged]";
    copied = bodyEnd;
  }
  // A replaced body ends past position 0, so 0 means that none was replaced.
  if (copied == 0) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

std::string requestForLog(const nlohmann::ordered_json& request) {
  // With the default handler dump() throws on text that is not UTF-8; this one writes a
  // replacement character.
  constexpr auto replace = nlohmann::ordered_json::error_handler_t::replace;
  // The default is a JSON value, so a "what" that is no string compares unequal instead of
  // throwing; value() itself needs an object, hence the first test.
  if (!request.is_object() || request.value("what", nlohmann::ordered_json()) != "sendMessage" ||
      !request.contains("text")) {
    return request.dump(-1, ' ', false, replace);
  }
  nlohmann::ordered_json shown = request;
  const auto& text = request["text"];
  // The size is in bytes, not characters; a "text" that is no string is shown as 0 bytes.
  shown["text"] = "[" + std::to_string(text.is_string() ? text.get_ref<const std::string&>().size() : 0) +
                  " bytes not logged]";
  return shown.dump(-1, ' ', false, replace);
}

}  // namespace pjw
