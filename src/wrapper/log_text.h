#pragma once
// The texts users exchange stay out of the engine's log file: the stack
// prints every SIP message it sends and receives, and a MESSAGE carries the
// user's text as its body. Credentials are hidden afterwards by the secret
// mask the application's logs use.
#include <string>

#include <nlohmann/json.hpp>

namespace pjw {

// The text with the body of every SIP MESSAGE request printed in it
// replaced by "[message text of N bytes not logged]" (N from its
// Content-Length, else up to the text's end).
std::string withoutMessageBodies(const std::string& text);

// A request as the log shows it: a "sendMessage" without its "text".
std::string requestForLog(const nlohmann::ordered_json& request);

}  // namespace pjw
