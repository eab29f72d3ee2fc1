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
  // A call placed from the account to `target`, once it is up: its id, or
  // -1 when it was not placed or not answered.
  int placeCall(int accId, const std::string& target) {
    driver_->send({{"what", "newCall"}, {"target", target}, {"hidden", false}, {"accId", accId},
                   {"headers", Json::object()}});
    const auto added = driver_->waitFor("callAdded");
    if (!added) return -1;
    const int callId = (*added)["callId"];
    const auto up = [callId](const Json& e) { return e["callId"] == callId && e["state"] == kConfirmed; };
    return driver_->waitFor("onCallState", up, 10s) ? callId : -1;
  }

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
    const int callId = placeCall(accId, "sip:bob@" + where);
    if (callId < 0) fail("not answered");
    const auto inState = [callId](int state) {
      return [callId, state](const Json& e) { return e["callId"] == callId && e["state"] == state; };
    };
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

  // One device answers; its 200 comes again naming another Call-ID or
  // From tag (`altered`: "Call-ID" or "From"), then the device sends an
  // INFO in the call. In a process of its own: a crash ends it.
  [[noreturn]] void answerAgainNamingAnotherDialog(const std::string& altered) {
    std::mutex mutex;
    std::string invite;
    StandInRegistrar registrar;
    if (!registrar.ready()) fail("the registrar did not listen");
    const std::string where = "127.0.0.1:" + std::to_string(registrar.port()) + ";transport=tcp";
    const std::string device = "<sip:device@" + where + ">";
    registrar.setRule([&](const std::string& request) -> std::optional<std::string> {
      if (request.rfind("INVITE ", 0) == 0) {
        std::lock_guard lock(mutex);
        invite = request;
        return StandInRegistrar::answerWithOffer(request, device, "device");
      }
      // The device leaves a BYE open, as one that went away does.
      if (request.rfind("BYE ", 0) == 0 || request.rfind("ACK ", 0) == 0) return std::nullopt;
      return StandInRegistrar::usualAnswer(request);
    });
    const int accId = addAccount(registrar, "alice-other-dialog");
    if (accId < 0 || !regState(accId, true, 10s)) fail("not registered");
    const int callId = placeCall(accId, "sip:bob@" + where);
    if (callId < 0) fail("not answered");
    std::string sent;
    {
      std::lock_guard lock(mutex);
      sent = invite;
    }
    std::string again = StandInRegistrar::answerWithOffer(sent, device, "device");
    const std::string value = sipHeader(again, altered);
    const std::string changed = altered == "From" ? value.substr(0, value.find(";tag=")) + ";tag=another" : "another-call";
    again.replace(again.find(altered + ": " + value), altered.size() + 2 + value.size(), altered + ": " + changed);
    if (!registrar.write(again)) fail("the registrar's connection closed");
    std::this_thread::sleep_for(500ms);  // taken by the stack
    // The device's request in the call, with the call's own Call-ID and tags.
    const std::string contact = sipHeader(sent, "Contact");
    const std::string phone = contact.substr(contact.find('<') + 1, contact.find('>') - contact.find('<') - 1);
    const std::string info = "INFO " + phone + " SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:5060;rport;branch=z9hG4bK-info\r\n"
                             "From: " + sipHeader(sent, "To") + ";tag=device\r\nTo: " + sipHeader(sent, "From") +
                             "\r\nCall-ID: " + sipHeader(sent, "Call-ID") +
                             "\r\nCSeq: 2 INFO\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    if (!registrar.write(info)) fail("the registrar's connection closed");
    if (!waitUntil([&] { return answerTo(registrar, sipHeader(sent, "Call-ID")) != 0; }, 5s, 20ms)) fail("no answer to the INFO");
    if (writtenTo(registrar, "BYE", "device") != 0) fail("the device the call is on got a BYE");
    if (driver_->waitFor("onCallState", [callId](const Json& e) { return e["callId"] == callId && e["state"] == kDisconnected; },
                         1s)) {
      fail("the call ended");
    }
    leaveChild(0, "the call is up");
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

// belle-sip hands an answer to the INVITE of its branch and makes a dialog
// of a 2xx with the INVITE's Call-ID and From tag, but looks dialogs up by
// those the answer names: a 200 again naming another Call-ID or From tag
// made a second dialog with the call's own tags (the phone ACKed it and
// sent the device a BYE), and while that BYE was open the device's next
// request in the call aborted the engine ("More than 1 dialog is
// matching", 2 of 2). Such an answer is of no dialog of the phone's: it is
// dropped.
TEST_F(WrapperCallForksTest, AnAnswerNamingAnotherCallIdOrFromTagMakesNoDialog) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* altered : {"Call-ID", "From"}) {
    SCOPED_TRACE(altered);
    EXPECT_EXIT(answerAgainNamingAnotherDialog(altered), ::testing::ExitedWithCode(0), "the call is up");
  }
}

// The phone ends each device's dialog past the first with a BYE, and the
// guard of challenges to BYEs notes each BYE while it is open: 1,100
// devices that answered one INVITE and left their BYEs open filled it, and
// the first challenge to another call's hang-up was refused for a minute
// (the hang-up told not confirmed, the far end never got a BYE it took).
// A call keeps a bounded share of it.
TEST_F(WrapperCallForksTest, ManyDevicesLeavingTheirByesOpenLeaveAnotherCallsHangUpAnswerable) {
  constexpr int kDevices = 1100;
  std::mutex mutex;
  std::string forkedInvite;
  StandInRegistrar registrar;
  ASSERT_TRUE(registrar.ready());
  const std::string where = "127.0.0.1:" + std::to_string(registrar.port()) + ";transport=tcp";
  registrar.setRule([&](const std::string& request) -> std::optional<std::string> {
    const bool forked = request.rfind("INVITE sip:forked@", 0) == 0 || request.rfind("BYE sip:device-", 0) == 0;
    if (request.rfind("INVITE ", 0) == 0 && forked) {
      std::lock_guard lock(mutex);
      forkedInvite = request;
      return StandInRegistrar::answerWithOffer(request, "<sip:device-0@" + where + ">", "device-0");
    }
    if (request.rfind("INVITE sip:bob@", 0) == 0) return StandInRegistrar::answerWithOffer(request, "<sip:bob@" + where + ">");
    // The hold of the first call when the second is placed is left unanswered.
    if (request.rfind("INVITE ", 0) == 0 || request.rfind("ACK ", 0) == 0 || forked) return std::nullopt;
    if (request.rfind("BYE ", 0) == 0) {
      if (sipHeader(request, "Proxy-Authorization").empty()) {
        return StandInRegistrar::answerTo(request, "407 Proxy Authentication Required",
                                          {"Proxy-Authenticate: Digest realm=\"proxy\", nonce=\"p1\", algorithm=MD5"});
      }
      return StandInRegistrar::answerTo(request, "200 OK");
    }
    return StandInRegistrar::usualAnswer(request);
  });
  driver_->skipPending();
  const int accId = registeredAccount(registrar, "alice-many-devices");
  ASSERT_GE(accId, 0);
  ASSERT_GE(placeCall(accId, "sip:forked@" + where), 0);
  std::string invite;
  {
    std::lock_guard lock(mutex);
    invite = forkedInvite;
  }
  std::string answers;
  for (int i = 1; i <= kDevices; ++i) {
    const std::string device = "device-" + std::to_string(i);
    answers += StandInRegistrar::answerWithOffer(invite, "<sip:" + device + "@" + where + ">", device);
  }
  ASSERT_TRUE(registrar.write(answers));
  const auto byesToDevices = [&registrar] {
    const auto received = registrar.received();
    return std::count_if(received.begin(), received.end(), [](const StandInRegistrar::Received& m) {
      return m.text.rfind("BYE sip:device-", 0) == 0;
    });
  };
  ASSERT_TRUE(waitUntil([&] { return byesToDevices() == kDevices; }, 30s, 50ms)) << byesToDevices() << " BYEs";
  const int other = placeCall(accId, "sip:bob@" + where);
  ASSERT_GE(other, 0);
  const auto ended = [other](const Json& e) { return e["callId"] == other && e["stateText"] == "DISCONNCTD"; };
  driver_->send({{"what", "hangupCall"}, {"callId", other}, {"code", 0}});
  ASSERT_TRUE(driver_->waitFor("onCallState", ended, 10s));
  const auto told = driver_->waitFor("onCallState", ended, 3s);
  EXPECT_FALSE(told) << "the hang-up was told not confirmed: " << told->dump();
  const auto received = registrar.received();
  EXPECT_EQ(std::count_if(received.begin(), received.end(), [](const StandInRegistrar::Received& m) {
              return m.text.rfind("BYE sip:bob@", 0) == 0 && !sipHeader(m.text, "Proxy-Authorization").empty();
            }), 1) << "no BYE with credentials";
  deleteAccount(accId);
}

}  // namespace
