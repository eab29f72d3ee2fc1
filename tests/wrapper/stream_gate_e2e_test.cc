// The whole application registered over TCP at a stand-in registrar
// (stand_in_registrar.h) that writes on the phone's connection what a
// hostile sender could have a registrar relay: for each reason the stream
// gate refuses a message (stream_refusals.h), a message whose body hides a
// check-sync NOTIFY naming a settings address and a text from a made-up
// sender. Nothing hidden is answered, stored, shown or fetched; a message
// whose end cannot be known closes the connection and the account
// registers again; a message refused while framed soundly is answered 4xx;
// the next real text is answered either way. First, the registrar answers
// REGISTER beyond the limits (a 10,000-character nonce, 500 bindings): the
// account fails and tries again, and registers once answered plainly.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "app_e2e.h"
#include "free_port.h"
#include "listening_sockets.h"
#include "provisioning/service_settings.h"
#include "raw_sip.h"
#include "stand_in_registrar.h"
#include "stream_refusals.h"
#include "ui/main_page/my_home_page_state.h"

namespace {

using namespace std::chrono_literals;

struct Peers {
  // The provisioning service's address, where any settings fetch goes: its
  // connections are counted and closed.
  int provisioningPort = testsupport::pickFreePort();
  testsupport::ConnectionCounter provisioning{testsupport::listenOnLoopback(provisioningPort)};
  std::atomic<int> registers{0};
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> registerTimes;
  // Last, so that it goes first: its thread counts into the members above.
  StandInRegistrar registrar;
};
std::unique_ptr<Peers> peers;

// The answers to the phone's first two REGISTERs are beyond the limits.
std::optional<std::string> registrarAnswer(const std::string& request) {
  if (request.rfind("REGISTER ", 0) != 0) return StandInRegistrar::usualAnswer(request);
  {
    std::lock_guard lock(peers->mutex);
    peers->registerTimes.push_back(std::chrono::steady_clock::now());
  }
  switch (++peers->registers) {
    case 1: return StandInRegistrar::challengeWithLongNonce(request);
    case 2: return StandInRegistrar::okListing500Bindings(request);
    default: return StandInRegistrar::usualAnswer(request);
  }
}

AppE2eOptions options() {
  peers = std::make_unique<Peers>();
  peers->registrar.setRule(&registrarAnswer);
  // A check-sync fetch may go to the provisioning service's host only.
  setenv(provisioning::kProvisioningHostEnv, "127.0.0.1", 1);
  setenv(provisioning::kProvisioningPortEnv, std::to_string(peers->provisioningPort).c_str(), 1);
  AppE2eOptions o;
  o.identity = {{"port", peers->registrar.port()}, {"registrationHandling", {{"type", "static"}, {"interval", 2}}}};
  return o;
}

// The status of the phone's answer to the Call-ID, 0 while none came.
int answerTo(const std::string& callId) {
  for (const auto& m : peers->registrar.received()) {
    if (m.text.rfind("SIP/2.0 ", 0) == 0 && sipHeader(m.text, "Call-ID") == callId) return std::atoi(m.text.c_str() + 8);
  }
  return 0;
}

// The phone wrote something about a hidden request (an answer, say) since
// the first `seen` messages.
bool hiddenSeen(std::size_t seen) {
  const auto received = peers->registrar.received();
  for (std::size_t i = seen; i < received.size(); ++i) {
    if (sipHeader(received[i].text, "Call-ID").rfind("hidden-", 0) == 0) return true;
  }
  return false;
}

// A REGISTER of the phone on the connection, answered 200 (the usual rule).
bool registeredOn(int connection) {
  for (const auto& m : peers->registrar.received()) {
    if (m.connection == connection && m.text.rfind("REGISTER ", 0) == 0) return true;
  }
  return false;
}

TEST(StreamGateE2e, NothingHiddenInARefusedMessageIsTakenAndTheNextTextIsAnswered) {
  APP_E2E_WITH(app, options());
  UiHarness& ui = app.ui();
  ASSERT_TRUE(peers->registrar.ready() && peers->provisioning.ready());
  ASSERT_TRUE(app.waitRegistered(120s)) << "not registered; REGISTERs seen: " << peers->registers;
  // Each answer beyond the limits failed the REGISTER at once, and the
  // account tried again after its 2 s (the REGISTER's own time is 32 s).
  {
    std::lock_guard lock(peers->mutex);
    ASSERT_GE(peers->registerTimes.size(), 3u);
    for (std::size_t i = 1; i < 3; ++i) {
      EXPECT_LT(peers->registerTimes[i] - peers->registerTimes[i - 1], 20s) << "REGISTER " << i + 1 << " came late";
    }
  }

  const std::string domain = AppE2e::domain();
  const std::string user = "sip:" + app.username() + "@" + domain;
  const std::string settings = "https://127.0.0.1:" + std::to_string(peers->provisioningPort) + "/settings";
  const int fetchesBefore = peers->provisioning.count();
  auto hidden = [&](const std::string& tag) { return hiddenCheckSync(user, tag, settings) + hiddenText(user, tag); };
  const std::vector<StreamRefusal> names = streamRefusals(user, "");
  for (std::size_t i = 0; i < names.size(); ++i) {
    const StreamRefusal c = streamRefusals(user, hidden(names[i].name))[i];
    SCOPED_TRACE(c.name);
    const int connection = peers->registrar.connections();
    const std::size_t seen = peers->registrar.received().size();
    using Outcome = StreamRefusal::Outcome;
    // The next real text: right behind a message that keeps the connection,
    // after the new registration when it is closed (the registrar sends it
    // again then).
    const std::string after = "after-" + c.name + "@stand-in";
    const std::string next = relayedRequest("MESSAGE", user, after, {"Content-Type: text/plain"}, "next");
    const bool behind = c.outcome == Outcome::refused || c.outcome == Outcome::leftOut;
    ASSERT_TRUE(peers->registrar.write(c.bytes + (behind ? next : ""))) << "the connection was gone";
    const bool mayClose = c.outcome == Outcome::closed || c.outcome == Outcome::refusedOrClosed;
    const bool mayRefuse = c.outcome == Outcome::refused || c.outcome == Outcome::refusedOrClosed;
    if (c.outcome == Outcome::leftOut) {
      app.settle(1s);
    } else {
      EXPECT_TRUE(ui.waitFor(
          [&] {
            const int code = answerTo(c.callId);
            return (mayRefuse && code >= 400 && code < 500) || (mayClose && !peers->registrar.isOpen(connection));
          },
          15s))
          << "neither refused nor closed; answered " << answerTo(c.callId);
    }
    const bool closed = !peers->registrar.isOpen(connection);
    if (c.outcome == Outcome::closed) {
      EXPECT_TRUE(closed) << "the connection stayed open";
    } else if (!mayClose) {
      EXPECT_FALSE(closed) << "the connection was closed";
    }
    if (closed) {
      // The account connects and registers again by its own timer.
      EXPECT_TRUE(ui.waitFor(
          [&] { return peers->registrar.connections() > connection && registeredOn(peers->registrar.connections()) &&
                       app.page()->registered(); },
          60s))
          << "not registered again on a new connection";
    }
    if (!behind) {
      ASSERT_TRUE(peers->registrar.write(next)) << "the connection was gone";
    }
    EXPECT_TRUE(ui.waitFor([&] { return answerTo(after) == 200; }, 15s)) << "the next text got " << answerTo(after);
    EXPECT_FALSE(hiddenSeen(seen)) << "the phone answered a hidden request";
  }

  // Nothing hidden was stored or shown, and nothing fetched.
  ASSERT_TRUE(app.showScreen(Screen::messages));
  app.settle(1s);
  for (const StreamRefusal& c : names) {
    EXPECT_EQ(ui.find("messages.preview_hidden-" + c.name + "@" + domain), nullptr) << c.name << ": a hidden text is shown";
  }
  EXPECT_EQ(peers->provisioning.count(), fetchesBefore) << "a hidden check-sync was taken";

  // The same requests, not hidden, are taken: the checks above see them.
  ASSERT_TRUE(peers->registrar.write(hidden("control")));
  EXPECT_TRUE(ui.waitFor([&] { return answerTo("hidden-notify-control") == 200 && answerTo("hidden-message-control") == 200; },
                         15s));
  EXPECT_TRUE(ui.waitFor([&] { return ui.find("messages.preview_hidden-control@" + domain) != nullptr; }, 15s))
      << "the text is not shown";
  EXPECT_TRUE(ui.waitFor([&] { return peers->provisioning.count() > fetchesBefore; }, 20s))
      << "the check-sync fetched nothing";
  (void)app.page()->switchToScreen(Screen::dialNumber);
  app.settle(300ms);
}

}  // namespace
