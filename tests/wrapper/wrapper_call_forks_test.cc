// Calls whose INVITE two devices answer (a forking proxy), at a stand-in
// registrar that plays the proxy and both devices: the phone keeps the call
// on the first device and ends the second one's dialog, and the first
// device's 2xx, sent again because its ACK was lost or late, is only
// acknowledged again.
#include <algorithm>
#include <mutex>

#include "stand_in_registrar_fixture.h"
#include "worker_test_util.h"

namespace {

using namespace wrapper_test;
using namespace std::chrono_literals;

constexpr int kConfirmed = 5;
constexpr int kDisconnected = 6;

class WrapperCallForksTest : public StandInRegistrarTest {
 protected:
  [[noreturn]] void loseTheConnectionUnderTheSecondDevicesBye() {
    StandInRegistrar registrar;
    if (!registrar.ready()) fail("the registrar did not listen");
    const std::string where = "127.0.0.1:" + std::to_string(registrar.port()) + ";transport=tcp";
    registrar.setRule([where](const std::string& request) -> std::optional<std::string> {
      if (request.rfind("INVITE ", 0) == 0) {
        return StandInRegistrar::answerWithOffer(request, "<sip:first@" + where + ">", "first-device") +
               StandInRegistrar::answerWithOffer(request, "<sip:second@" + where + ">", "second-device");
      }
      if (request.rfind("BYE ", 0) == 0 || request.rfind("ACK ", 0) == 0) return std::nullopt;
      return StandInRegistrar::usualAnswer(request);
    });
    const int accId = addAccount(registrar, "alice-forked-lost");
    if (accId < 0 || !regState(accId, true, 10s)) fail("not registered");
    driver_->send({{"what", "newCall"}, {"target", "sip:bob@" + where}, {"hidden", false}, {"accId", accId},
                   {"headers", Json::object()}});
    const auto added = driver_->waitFor("callAdded");
    if (!added) fail("not placed");
    const int callId = (*added)["callId"];
    const auto inState = [callId](int state) {
      return [callId, state](const Json& e) { return e["callId"] == callId && e["state"] == state; };
    };
    if (!driver_->waitFor("onCallState", inState(kConfirmed), 10s)) fail("not answered");
    if (!waitUntil([&] { return writtenTo(registrar, "BYE", "second-device") == 1; }, 5s, 20ms)) {
      fail("no BYE to the second device");
    }
    registrar.closeAll();
    // The engine registers again on a new connection, and hangs the call up.
    if (!regState(accId, true, 15s)) fail("not registered again");
    driver_->send({{"what", "hangupCall"}, {"callId", callId}, {"code", 0}});
    if (!driver_->waitFor("onCallState", inState(kDisconnected), 10s)) fail("not hung up");
    leaveChild(0, "the engine runs");
  }

  // The requests of `method` the phone wrote to the device of `tag`.
  static int writtenTo(const StandInRegistrar& registrar, const std::string& method, const std::string& tag) {
    const auto received = registrar.received();
    return static_cast<int>(std::count_if(received.begin(), received.end(), [&](const StandInRegistrar::Received& m) {
      return m.text.rfind(method + " ", 0) == 0 && sipHeader(m.text, "To").find(";tag=" + tag) != std::string::npos;
    }));
  }
};

// Both devices answer; the first one's 200 comes again three times, as a
// device sends it until its ACK arrives. belle-sip took each for a new
// dialog once the second device's BYE was answered, and liblinphone ended
// it with a BYE to the first device, whose call was shown up (3 BYEs in 3
// of 3 runs).
TEST_F(WrapperCallForksTest, TheKeptDevicesRetransmittedAnswerIsOnlyAcknowledged) {
  for (const bool secondByeAnswered : {true, false}) {
    SCOPED_TRACE(secondByeAnswered ? "the second device answers its BYE" : "the second device leaves its BYE unanswered");
    std::mutex mutex;  // before the registrar, whose thread uses them
    std::string invite;
    StandInRegistrar registrar;
    ASSERT_TRUE(registrar.ready());
    const std::string where = "127.0.0.1:" + std::to_string(registrar.port()) + ";transport=tcp";
    const std::string first = "<sip:first@" + where + ">";
    registrar.setRule([&](const std::string& request) -> std::optional<std::string> {
      if (request.rfind("INVITE ", 0) == 0) {
        std::lock_guard lock(mutex);
        invite = request;
        return StandInRegistrar::answerWithOffer(request, first, "first-device") +
               StandInRegistrar::answerWithOffer(request, "<sip:second@" + where + ">", "second-device");
      }
      if (request.rfind("BYE ", 0) == 0) {
        const bool toSecond = sipHeader(request, "To").find(";tag=second-device") != std::string::npos;
        if (toSecond && !secondByeAnswered) return std::nullopt;
        return StandInRegistrar::answerTo(request, "200 OK");
      }
      if (request.rfind("ACK ", 0) == 0) return std::nullopt;
      return StandInRegistrar::usualAnswer(request);
    });
    driver_->skipPending();
    const int accId = registeredAccount(registrar, std::string("alice-forked-") + (secondByeAnswered ? "answered" : "unanswered"));
    ASSERT_GE(accId, 0);
    driver_->send({{"what", "newCall"}, {"target", "sip:bob@" + where}, {"hidden", false}, {"accId", accId},
                   {"headers", Json::object()}});
    const auto added = driver_->waitFor("callAdded");
    ASSERT_TRUE(added);
    const int callId = (*added)["callId"];
    const auto inState = [callId](int state) {
      return [callId, state](const Json& e) { return e["callId"] == callId && e["state"] == state; };
    };
    ASSERT_TRUE(driver_->waitFor("onCallState", inState(kConfirmed), 10s));
    // The second device's dialog is acknowledged and ended, as it should.
    ASSERT_TRUE(waitUntil([&] { return writtenTo(registrar, "BYE", "second-device") == 1; }, 5s, 20ms));
    EXPECT_EQ(writtenTo(registrar, "ACK", "second-device"), 1);
    std::this_thread::sleep_for(300ms);  // its answer, if any, handled
    std::string sent;
    {
      std::lock_guard lock(mutex);
      sent = invite;
    }
    const int acks = writtenTo(registrar, "ACK", "first-device");
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(registrar.write(StandInRegistrar::answerWithOffer(sent, first, "first-device")));
      ASSERT_TRUE(waitUntil([&] { return writtenTo(registrar, "ACK", "first-device") == acks + i + 1; }, 5s, 20ms))
          << "retransmission " << i << " was not acknowledged";
    }
    EXPECT_FALSE(driver_->waitFor("onCallState", inState(kDisconnected), 2s)) << "the call ended";
    EXPECT_EQ(writtenTo(registrar, "BYE", "first-device"), 0) << "the device the call is on got a BYE";
    // The call is up with the first device, which the hang-up reaches.
    driver_->send({{"what", "hangupCall"}, {"callId", callId}, {"code", 0}});
    EXPECT_TRUE(driver_->waitFor("onCallState", inState(kDisconnected), 10s));
    EXPECT_TRUE(waitUntil([&] { return writtenTo(registrar, "BYE", "first-device") == 1; }, 5s, 20ms));
    deleteAccount(accId);
  }
}

// liblinphone ends the second device's dialog with a BYE of no operation
// of its own; when the connection it went on failed before an answer came,
// liblinphone read that missing operation and the engine thread ended
// (SIGSEGV). In a process of its own: a crash ends it.
TEST_F(WrapperCallForksTest, AConnectionLostUnderTheSecondDevicesByeLeavesTheEngineRunning) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(loseTheConnectionUnderTheSecondDevicesBye(), ::testing::ExitedWithCode(0), "the engine runs");
}

}  // namespace
