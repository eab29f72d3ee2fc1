#include "received_texts.h"

#include <vector>

#include "inbound/multipart_body.h"
#include "inbound/sip_text.h"

namespace pjw {
namespace {

constexpr std::string_view kPlainText = "text/plain";
constexpr std::string_view kTypingNotice = "application/im-iscomposing+xml";

// "type/subtype" of a Content-Type value (the gates wrote it in lower case).
std::string_view mediaTypeOf(std::string_view contentType) {
  return trimmedBlanks(contentType.substr(0, contentType.find(';')));
}

// The text between `open` and `close` in the notice the gates wrote
// (xml_body.h): its state and refresh, nothing of the sender's own.
std::optional<std::string_view> element(std::string_view notice, std::string_view open, std::string_view close) {
  const std::size_t start = notice.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t end = notice.find(close, start + open.size());
  if (end == std::string_view::npos) return std::nullopt;
  return notice.substr(start + open.size(), end - start - open.size());
}

ReceivedText typingNotice(std::string_view notice) {
  ReceivedText read;
  read.contentType = kTypingNotice;
  read.kind = element(notice, "<state>", "</state>") == "active" ? ReceivedText::Kind::typing : ReceivedText::Kind::idle;
  if (read.kind == ReceivedText::Kind::typing) {
    // Written in plain digits, at most 2,147,483.
    if (auto refresh = element(notice, "<refresh>", "</refresh>")) {
      if (auto seconds = decimalNumber(*refresh, 2147483); seconds && *seconds > 0) {
        read.refresh = std::chrono::seconds(static_cast<long>(*seconds));
      }
    }
  }
  return read;
}

}  // namespace

std::optional<ReceivedText> readReceivedText(std::string_view contentType, std::string_view body) {
  const std::string_view type = mediaTypeOf(contentType);
  if (type == kTypingNotice) return typingNotice(body);
  ReceivedText text;
  if (type == kPlainText) {
    text.contentType = kPlainText;
    text.body = body;
    return text;
  }
  if (type != "multipart/mixed") return std::nullopt;
  std::vector<BodyPart> parts;
  if (!multipartRefusal(contentType, body, DatagramLimits{}, &parts).empty()) return std::nullopt;
  std::erase_if(parts, [](const BodyPart& part) { return part.level != 1; });
  if (parts.empty() || !parts.front().contentType) return std::nullopt;
  // As liblinphone read it: the first part says what the message is.
  const std::string_view first = mediaTypeOf(*parts.front().contentType);
  if (first == kTypingNotice) return typingNotice(parts.front().content);
  if (first != kPlainText) return std::nullopt;
  text.contentType = kPlainText;
  text.body = parts.front().content;
  return text;
}

}  // namespace pjw
