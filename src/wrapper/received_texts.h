#pragma once
// The texts and typing notices the phone receives outside a dialog, read
// by the engine itself.
//
// liblinphone kept something of every sender for good, whatever was asked
// of it: each text's From, tag and all, in a process-wide cache of parsed
// addresses, and each sender's address in its store, neither of which its
// interface can release (about 1.5 KB a sender, 16,000 senders 24 MB); a
// chat room per sender, with a timer while the sender typed. The engine
// takes such a MESSAGE itself, once the gates wrote its body anew
// (received_body.h), and answers it 200; liblinphone never sees it.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace pjw {

struct ReceivedText {
  enum class Kind { text, typing, idle };
  Kind kind = Kind::text;
  // The media type of the text's first content (the part for a multipart
  // body), as liblinphone reported it.
  std::string contentType;
  // A text: its first text/plain content, else its first content.
  std::string body;
  // An active typing notice: the refresh it names, if any.
  std::optional<std::chrono::seconds> refresh;
};

// The MESSAGE of this Content-Type value and body, as the gates wrote them:
// text/plain, a typing notice (application/im-iscomposing+xml), or
// multipart/mixed whose first part is one of those. None for anything
// else, which is left to the stack.
std::optional<ReceivedText> readReceivedText(std::string_view contentType, std::string_view body);

}  // namespace pjw
