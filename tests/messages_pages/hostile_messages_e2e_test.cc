// The whole application registered at kamailio (over TCP, as it registers)
// gets what an attacker has the registrar relay: texts whose sender has a
// display name of 1,100 and 10,000 characters, a call whose caller's name is
// 5,000 characters of "%s%n", and a text with a NUL byte. The program stays
// up, each is stored or refused with a 4xx, and the text with the NUL is
// stored whole.
#include <gtest/gtest.h>

#include "app_e2e.h"
#include "raw_sip.h"
#include "ui/main_page/my_home_page_state.h"

namespace {

using namespace std::chrono_literals;

// A request from `socket` to the registrar for the application's user.
std::string toTheUser(AppE2e& app, const RawSipSocket& socket, const std::string& method, const std::string& callId,
                      const std::string& from, const std::string& type, const std::string& body) {
  const std::string local = "127.0.0.1:" + std::to_string(socket.localPort());
  const std::string user = "sip:" + app.username() + "@" + AppE2e::domain();
  return method + " " + user + " SIP/2.0\r\nVia: SIP/2.0/UDP " + local + ";rport;branch=z9hG4bK-" + callId +
         "\r\nFrom: " + from + ";tag=f-" + callId + "\r\nTo: <" + user + ">\r\nCall-ID: " + callId +
         "@127.0.0.1\r\nCSeq: 1 " + method + "\r\nContact: <sip:msg@" + local + ">\r\nMax-Forwards: 70\r\n"
         "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The first final status (or 180) answered to the Call-ID; 0 when none came.
int answerTo(RawSipSocket& socket, const std::string& callId, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    auto message = socket.receive(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    if (!message || message->rfind("SIP/2.0 ", 0) != 0) continue;
    if (sipHeader(*message, "Call-ID") != callId + "@127.0.0.1") continue;
    const int code = std::atoi(message->c_str() + 8);
    if (code >= 180) return code;
  }
  return 0;
}

TEST(HostileMessagesE2e, LongNamesAndANulNeitherCrashNorLoseTexts) {
  APP_E2E(app);
  ASSERT_TRUE(app.waitRegistered()) << "the account did not register at kamailio";
  UiHarness& ui = app.ui();
  RawSipSocket socket(RawSipSocket::Transport::Udp, app.kamailio().port());
  ASSERT_TRUE(socket.connected());
  const std::string sdp =
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 40000 RTP/AVP 0\r\n"
      "a=rtpmap:0 PCMU/8000\r\n";
  struct Case {
    const char* name;
    const char* method;
    std::size_t length;
    const char* pattern;
  };
  for (const Case& c : {Case{"name_1100", "MESSAGE", 1100, "N"}, Case{"name_10000", "MESSAGE", 10000, "Name "},
                        Case{"invite_5000", "INVITE", 5000, "%s%n"}}) {
    SCOPED_TRACE(c.name);
    std::string name;
    while (name.size() < c.length) name += c.pattern;
    name.resize(c.length);
    const bool call = std::string(c.method) == "INVITE";
    ASSERT_TRUE(socket.send(toTheUser(app, socket, c.method, c.name, "\"" + name + "\" <sip:intruder@" + AppE2e::domain() + ">",
                                      call ? "application/sdp" : "text/plain", call ? sdp : "hello")));
    const int code = answerTo(socket, c.name, 10s);
    EXPECT_TRUE(code >= 400 && code < 500) << "answered " << code;
    app.settle(500ms);
  }

  // A text with a NUL byte is stored whole, the NUL replaced.
  ASSERT_TRUE(socket.send(toTheUser(app, socket, "MESSAGE", "nul", "<sip:msg@" + AppE2e::domain() + ">",
                                    "text/plain;charset=utf-8", std::string("before\0after", 12))));
  EXPECT_EQ(answerTo(socket, "nul", 10s), 200);
  (void)app.page()->switchToScreen(Screen::messages);
  const std::string key = "msg@" + AppE2e::domain();
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("messages.preview_" + key) != nullptr; }, 10s)) << "the text was not stored";
  EXPECT_EQ(ui.textOf("messages.preview_" + key), "before\xEF\xBF\xBD" "after");

  (void)app.page()->switchToScreen(Screen::dialNumber);
  app.settle(300ms);
}

}  // namespace
