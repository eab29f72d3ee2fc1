// The whole application registered at kamailio over TCP while a sender has
// the registrar relay one refused request a second for a minute (a
// Transfer-Encoding, a NUL in the head, each framed by its one
// Content-Length), plain texts arrive and a call is up. Each refused
// request is answered 400 on the same connection, every plain text is
// answered, the caller's BYE reaches the phone, and the account never
// leaves "registered". (Each closed the connection: after three closes the
// account went to "failure" for 10, 20, then 40 s, texts got 477 from the
// registrar, and a call's BYE never reached the phone.)
#include <gtest/gtest.h>

#include <map>

#include "app_calls.h"
#include "app_e2e.h"
#include "raw_sip.h"
#include "sipp_scenarios.h"
#include "ui/main_page/my_home_page_state.h"

namespace {

using namespace std::chrono_literals;
using e2e_calls::callIn;
using e2e_calls::calls;

// A request from `socket` to the registrar for the application's user.
std::string toTheUser(AppE2e& app, const RawSipSocket& socket, const std::string& callId,
                      const std::vector<std::string>& lines, const std::string& body) {
  const std::string local = "127.0.0.1:" + std::to_string(socket.localPort());
  const std::string user = "sip:" + app.username() + "@" + AppE2e::domain();
  std::string text = "MESSAGE " + user + " SIP/2.0\r\nVia: SIP/2.0/UDP " + local + ";rport;branch=z9hG4bK-" + callId +
                     "\r\nFrom: <sip:msg@" + AppE2e::domain() + ">;tag=f-" + callId + "\r\nTo: <" + user +
                     ">\r\nCall-ID: " + callId + "@127.0.0.1\r\nCSeq: 1 MESSAGE\r\nContact: <sip:msg@" + local +
                     ">\r\nMax-Forwards: 70\r\nContent-Type: text/plain\r\n";
  for (const std::string& line : lines) text += line + "\r\n";
  return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The first final status each Call-ID got.
void readAnswers(RawSipSocket& socket, std::map<std::string, int>& answers) {
  while (auto message = socket.receive(20ms)) {
    if (message->rfind("SIP/2.0 ", 0) != 0) continue;
    const int code = std::atoi(message->c_str() + 8);
    const std::string id = sipHeader(*message, "Call-ID");
    const std::string key = id.substr(0, id.find('@'));
    if (code >= 200 && !answers.count(key)) answers[key] = code;
  }
}

TEST(RefusalFloodE2e, RefusedRequestsNeitherCloseTheConnectionNorTakeThePhoneOffline) {
  APP_E2E(app);
  ASSERT_TRUE(app.waitRegistered()) << "the account did not register at kamailio";
  UiHarness& ui = app.ui();
  const int proxy = app.kamailio().port();
  RtpSink rtp;
  // Bob's call, answered, then his BYE after the minute.
  constexpr int kSeconds = 60;
  const std::string scenario =
      wrapper_test::answeredCall(app.username(), proxy, rtp.port(), "Bob", "bob") + "<pause milliseconds=\"" +
      std::to_string((kSeconds + 5) * 1000) + "\"/>\n<send retrans=\"500\"><![CDATA[\nBYE" +
      wrapper_test::callerRequestHead("Bob", "bob") +
      "CSeq: 2 BYE\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n<recv response=\"200\"/>\n"
      "<Reference variables=\"callee\"/></scenario>\n";
  auto bob = startSipp(app.work(), "flood_caller", scenario, freePort(), "127.0.0.1:" + std::to_string(proxy),
                       {"-timeout", "150s"});
  ASSERT_TRUE(ui.waitFor([&] { return callIn(pj::CallState::incoming) != nullptr; }, 10s)) << "the call arrives";
  auto call = callIn(pj::CallState::incoming);
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("callactions.answer") != nullptr; }, 5s));
  ui.clickWithXdotool("callactions.answer");
  ASSERT_TRUE(ui.waitFor([&] { return call->state() == pj::CallState::connected; }, 5s)) << "the call is up";

  RawSipSocket sender(RawSipSocket::Transport::Udp, proxy);
  ASSERT_TRUE(sender.connected());
  std::map<std::string, int> answers;
  int unregisteredChecks = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int second = 0; second < kSeconds; ++second) {
    const std::string n = std::to_string(second);
    const std::vector<std::string> refused = second % 2 == 0 ? std::vector<std::string>{"Transfer-Encoding: chunked"}
                                                             : std::vector<std::string>{std::string("Subject: a\0b", 12)};
    ASSERT_TRUE(sender.send(toTheUser(app, sender, "refused-" + n, refused, "5\r\nhello\r\n0\r\n\r\n")));
    ASSERT_TRUE(sender.send(toTheUser(app, sender, "plain-" + n, {}, "plain text " + n)));
    for (int check = 0; check < 5; ++check) {
      app.settle(200ms);
      unregisteredChecks += app.page()->registered() ? 0 : 1;
    }
    readAnswers(sender, answers);
    std::this_thread::sleep_until(start + (second + 1) * 1s);
  }
  app.settle(2s);
  readAnswers(sender, answers);
  int plainAnswered = 0, refusedAnswered = 0;
  for (int second = 0; second < kSeconds; ++second) {
    const std::string n = std::to_string(second);
    plainAnswered += answers["plain-" + n] == 200;
    refusedAnswered += answers["refused-" + n] == 400;
  }
  std::fprintf(stderr, "over %d s: %d of %d plain texts answered 200, %d refused requests answered 400, "
               "%d checks not registered\n", kSeconds, plainAnswered, kSeconds, refusedAnswered, unregisteredChecks);
  std::string seen;
  for (const auto& [id, code] : answers) seen += " " + id + "=" + std::to_string(code);
  EXPECT_EQ(plainAnswered, kSeconds) << "plain texts answered 200; answers:" << seen.substr(0, 2000);
  EXPECT_EQ(refusedAnswered, kSeconds) << "refused requests answered 400";
  EXPECT_EQ(unregisteredChecks, 0) << "the account left \"registered\"";

  // Bob's BYE reaches the phone: the call ends.
  EXPECT_TRUE(ui.waitFor([&] { return calls().getAll().empty(); }, 30s)) << "the caller's BYE did not end the call";
  EXPECT_EQ(bob->wait(30s), 0) << "the caller's BYE was not answered";
  EXPECT_TRUE(app.page()->registered());
  e2e_calls::expectIdle(app);
}

}  // namespace
