// The engine's log lines without the texts of messages, as the stack prints
// SIP messages into them.
#include <gtest/gtest.h>

#include "log_text.h"

namespace {

// Each case pairs a log chunk with the exact text expected back: the head stays byte for byte and
// only the body gives way to a marker with its size. That size counts the bytes present, so a
// Content-Length of 500 before "short" yields 5. An empty body gets no marker, and a head without
// its blank line stays unchanged.
TEST(EngineLogText, BodiesOfMessageRequestsAreLeftOut) {
  // Ends after one header line, so a case can add its own length header, or just "\r\n" to close
  // the head without one.
  const std::string head =
      "MESSAGE sip:msg@pbx SIP/2.0\r\nVia: SIP/2.0/TCP 10.0.0.1;branch=z9hG4bK1\r\nContent-Type: text/plain\r\n";
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"sent", "channel: message sent, size: [99] bytes\n" + head + "Content-Length: 14\r\n\r\nsee you at ten",
       "channel: message sent, size: [99] bytes\n" + head +
           "Content-Length: 14\r\n\r\n[message text of 14 bytes not logged]"},
      {"compact form and what follows it",
       head + "l: 3\r\n\r\nabcSIP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n",
       head + "l: 3\r\n\r\n[message text of 3 bytes not logged]SIP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"no length: up to the end", head + "\r\nline one\nline two", head + "\r\n[message text of 17 bytes not logged]"},
      {"two in one chunk", head + "Content-Length: 2\r\n\r\nhi" + head + "Content-Length: 2\r\n\r\nho",
       head + "Content-Length: 2\r\n\r\n[message text of 2 bytes not logged]" + head +
           "Content-Length: 2\r\n\r\n[message text of 2 bytes not logged]"},
      {"length past the end", head + "Content-Length: 500\r\n\r\nshort", head +
           "Content-Length: 500\r\n\r\n[message text of 5 bytes not logged]"},
      {"empty body", head + "Content-Length: 0\r\n\r\n", head + "Content-Length: 0\r\n\r\n"},
      {"head not whole", head + "Content-Length: 4", head + "Content-Length: 4"},
      {"other requests keep their body", "INFO sip:x SIP/2.0\r\nContent-Length: 4\r\n\r\nbody",
       "INFO sip:x SIP/2.0\r\nContent-Length: 4\r\n\r\nbody"},
      {"the word in a line", "Chat MESSAGE sip:x SIP/2.0\r\n\r\ntext", "Chat MESSAGE sip:x SIP/2.0\r\n\r\ntext"},
      {"no SIP request line", "MESSAGE queued for bob\n\nbody", "MESSAGE queued for bob\n\nbody"},
  };
  for (const auto& c : cases) EXPECT_EQ(pjw::withoutMessageBodies(c.in), c.out) << c.name;
}

TEST(EngineLogText, SendMessageRequestsAreLoggedWithoutTheirText) {
  // The ordered type keeps keys as inserted, which the comparison with a literal string relies on.
  const nlohmann::ordered_json send = {{"what", "sendMessage"}, {"accId", 0}, {"text", "see you at ten"}};
  EXPECT_EQ(pjw::requestForLog(send), R"({"what":"sendMessage","accId":0,"text":"[14 bytes not logged]"})");
  // A text field under another request name must stay.
  const nlohmann::ordered_json other = {{"what", "newCall"}, {"text", "kept"}};
  EXPECT_EQ(pjw::requestForLog(other), R"({"what":"newCall","text":"kept"})");
}

TEST(EngineLogText, LongTextsStayLinear) {
  std::string many;
  // Each one-byte body runs straight into the next request, so the declared length alone separates
  // them.
  for (int i = 0; i < 20000; i++) many += "MESSAGE sip:x SIP/2.0\nl: 1\n\nx";
  const std::string out = pjw::withoutMessageBodies(many);
  // An "x" right after a blank line would be a body left in.
  EXPECT_EQ(out.find("\n\nx"), std::string::npos);
  // Long runs without a line break or a closing blank line: nothing here counts as a message, so
  // the text must come back unchanged.
  std::string unclosed(200000, 'M');
  unclosed += "MESSAGE sip:x SIP/2.0\n" + std::string(200000, 'h');
  EXPECT_EQ(pjw::withoutMessageBodies(unclosed), unclosed);
}

}  // namespace
