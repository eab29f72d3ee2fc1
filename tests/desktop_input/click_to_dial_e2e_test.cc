// The click-to-dial key in the whole application registered at kamailio,
// with the runner's method channel: a number marked with xclip, F9 pressed
// with xdotool, and the call to the cleaned number reaching a UDP socket of
// the test that kamailio reaches as the user "7" + its port.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "app_e2e.h"
#include "channel/app_channel.h"
#include "config/config.h"
#include "method_channel.h"
#include "raw_sip.h"

namespace {

using namespace std::chrono_literals;

TEST(ClickToDialE2e, F9OnAMarkedNumberCallsTheCleanedNumber) {
  RawSipSocket callee(RawSipSocket::Transport::Udp, 9);
  const std::string port = std::to_string(callee.localPort());
  const std::string number = "7" + port;
  // As marked in some document: grouped, with blanks around it.
  const std::string marked = "  7 " + port.substr(0, 2) + "-" + port.substr(2) + " ";

  // The runner's channel, as the program makes it before the core starts.
  setAppChannel(registerMethodChannel(nullptr));
  Config config;
  config.userInterface.clickToDialKey = "F9";
  AppE2eOptions options;
  options.sections = {{"userInterface", config.toMap()["userInterface"]}};
  APP_E2E_WITH(app, options);
  UiHarness& ui = app.ui();
  ASSERT_TRUE(app.waitRegistered()) << "the account did not register at kamailio";

  // The marked text is owned by xclip on the application's display (it
  // ends by itself at its timeout, or when the process's display goes).
  ASSERT_EQ(std::system(("printf '" + marked + "' | timeout 30 xclip -selection primary >/dev/null 2>&1 &").c_str()), 0);
  std::optional<std::string> invite;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!invite && std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(std::system("xdotool key F9"), 0);
    ui.waitFor(
        [&] {
          while (auto message = callee.receive(5ms)) {
            if (message->rfind("INVITE ", 0) == 0) invite = message;
          }
          return invite.has_value();
        },
        2s);
  }
  ASSERT_TRUE(invite) << "no call reached " << number << " for the marked \"" << marked << "\"";
  EXPECT_EQ(invite->rfind("INVITE sip:" + number + "@", 0), 0u) << invite->substr(0, invite->find('\r'));

  // Busy: the call ends and the application is idle again.
  std::string busy = "SIP/2.0 486 Busy Here\r\n";
  std::size_t at = 0;
  while ((at = invite->find("Via: ", at)) != std::string::npos) {
    const std::size_t end = invite->find("\r\n", at);
    busy += invite->substr(at, end - at) + "\r\n";
    at = end;
  }
  busy += "From: " + sipHeader(*invite, "From") + "\r\nTo: " + sipHeader(*invite, "To") + ";tag=busy\r\nCall-ID: " +
          sipHeader(*invite, "Call-ID") + "\r\nCSeq: " + sipHeader(*invite, "CSeq") + "\r\nContent-Length: 0\r\n\r\n";
  callee.sendTo(app.kamailio().port(), busy);
  app.settle(1s);
  // The key and clipboard threads end before the program's display goes
  // (Xlib ends a process whose display connection breaks).
  deregisterMethodChannel();
}

}  // namespace
