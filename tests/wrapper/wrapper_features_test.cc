// Transfers, conference, subscriptions, NOTIFY, devices, tones and IP
// changes of libpjsua-wrapper.so, against kamailio and sipp on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "engine_fixture.h"
#include "raw_sip.h"
#include "sipp_scenarios.h"
#include "tone_rtp_peer.h"

namespace {

using namespace wrapper_test;
using namespace std::chrono_literals;

// Adds what the feature tests share: subscription requests, lookups of subscription states and a
// conference of two tone-playing far ends. States are found in two ways: stateOf waits and moves
// the driver's reading position on, while stateIndex searches the test's history without moving
// it.
class WrapperFeaturesTest : public WrapperEngineTest {
 protected:
  // The target names sipp's port directly. The identifier is the caller's free choice and comes
  // back in later events, which is how a test tells its subscriptions apart. Tests for another
  // package overwrite "type" in the result.
  Json subscribeRequest(int accId, const std::string& identifier, int port, int expires = 600) {
    return {{"what", "subscribe"}, {"accId", accId}, {"target", "sip:peer@127.0.0.1:" + std::to_string(port)},
            {"type", "dialog"}, {"identifier", identifier}, {"expires", expires}};
  }

  // Returns nothing if the state is not reported within the driver's usual 10 s. States passed
  // over on the way are not found by later waits; stateIndex still sees them. The captures by
  // reference last long enough, because the predicate is used only during this call.
  std::optional<Json> stateOf(const std::string& identifier, const std::string& name) {
    return driver_->waitFor("onStateChanged", [&](const Json& e) {
      return e["identifier"] == identifier && e["stateName"] == name;
    });
  }

  // Where the state was first reported in this test, whatever was read since.
  std::optional<std::size_t> stateIndex(const std::string& identifier, const std::string& name) {
    // Events still in the library's queue are fetched first; otherwise a state just reported would
    // be missed.
    driver_->drain();
    const auto& events = driver_->events();
    // The search begins at this test's first event, so a state reported earlier under the same
    // identifier is not mistaken for one of this test.
    for (std::size_t i = firstEvent_; i < events.size(); ++i) {
      const Json& e = events[i];
      // The test of "what" must come first. The event is const, and reading a key it does not have
      // is undefined for a const Json, so the other keys are read only on an event that has them.
      if (e["what"] == "onStateChanged" && e["identifier"] == identifier && e["stateName"] == name) return i;
    }
    return std::nullopt;
  }

  // Two far ends, each playing a tone of its own, in a conference made the
  // way call control makes one: the first call held, the second dialled,
  // both connected.
  struct ToneConference {
    // The two tones differ so that a measurement at one frequency tells whose voice is heard:
    // kToneA arriving at B can come only from A.
    static constexpr double kToneA = 600;
    static constexpr double kToneB = 1400;
    // A tone well above silence, and what counts as none (PCMU's noise is
    // far below it).
    static constexpr double kHeard = 1000;
    // The gap between the two limits is deliberate. A level of 500 counts neither as heard nor as
    // silence, so it fails both kinds of check instead of passing by a narrow margin.
    static constexpr double kNone = 100;
    ToneRtpPeer rtpA{kToneA};
    ToneRtpPeer rtpB{kToneB};
    // Members are destroyed in reverse order, so the sipp processes go before the RTP peers whose
    // ports they announce.
    std::unique_ptr<PeerProcess> sippA;
    std::unique_ptr<PeerProcess> sippB;
    // Both ids stay -1 until the calls have been dialled.
    int callA = -1;
    int callB = -1;
    // The request that joined the calls is kept, so a test can send exactly the same one again
    // after a hold.
    Json connect;

    // What B hears of A and A hears of B, each measured over `window`.
    std::pair<double, double> levels(std::chrono::milliseconds window) {
      // The directions are measured one after the other, not together, so a round with a window of
      // 400 ms takes about twice that time.
      const double bHearsA = rtpB.levelOf(kToneA, window);
      return {bHearsA, rtpA.levelOf(kToneB, window)};
    }
    // The levels once both hear the other (or after 8 s).
    std::pair<double, double> waitMixed() {
      const auto until = std::chrono::steady_clock::now() + 8s;
      // Starting from silence makes the loop measure at least once.
      std::pair<double, double> heard{0, 0};
      // Both directions must be heard in the same round. After 8 s the last levels are returned as
      // they are, so a caller has to compare them with kHeard itself.
      while ((heard.first < kHeard || heard.second < kHeard) && std::chrono::steady_clock::now() < until)
        heard = levels(400ms);
      return heard;
    }
  };

  // `scenario` names the two callees' sipp scenarios (`scenario`_a, _b).
  std::unique_ptr<ToneConference> startToneConference(const std::string& user, const std::string& scenario) {
    // The order is fixed: the RTP peers must exist before the scenarios, which announce their
    // ports, and sipp must listen before its number is dialled.
    const int accId = registerUser(user);
    auto conference = std::make_unique<ToneConference>();
    const int portA = freePort();
    const int portB = freePort();
    conference->sippA = startSipp(peersDir_->path(), scenario + "_a", callee(conference->rtpA.port()), portA);
    conference->sippB = startSipp(peersDir_->path(), scenario + "_b", callee(conference->rtpB.port()), portB);
    // Two parties: liblinphone tells conference members apart by address.
    conference->callA = dial(accId, portA, "anna");
    // The first call is on hold before the second one is dialled, so at no time do two separate
    // calls run side by side.
    hold(conference->callA);
    conference->callB = dial(accId, portB, "bert");
    conference->connect = {
        {"what", "connectConference"}, {"firstCall", conference->callA}, {"secondCall", conference->callB}};
    driver_->send(conference->connect);
    allowedExtraThreads_ = 1;  // liblinphone 5.1 keeps a thread of its audio conference
    return conference;
  }

  void hangUpBoth(ToneConference& conference) {
    // Each end is matched by its call id, because both calls report state 6. These are EXPECT
    // checks, so the second call is still hung up when the first one did not end as it should.
    for (int callId : {conference.callA, conference.callB}) {
      hangup(callId);
      EXPECT_TRUE(driver_->waitFor("onCallState", [callId](const Json& e) {
        return e["callId"] == callId && e["state"] == 6;
      })) << "call " << callId << " did not end";
    }
    EXPECT_EQ(conference.sippA->wait(10s), 0);
    EXPECT_EQ(conference.sippB->wait(10s), 0);
  }
};

// The far end accepts the REFER and reports on it with two NOTIFYs from its script. The test
// follows how these become onTransferStatus events, first one that is not final and then the one
// that is.
TEST_F(WrapperFeaturesTest, BlindTransferSendsReferAndReportsTheNotifyProgress) {
  const int accId = registerUser("alice10");
  RtpSink rtp;
  const int port = freePort();
  // The first NOTIFY keeps the subscription active with a 180, which must give "final" false. The
  // second ends it with a 200, which must give "final" true.
  const std::string tail = referNotify(1, "active;expires=60", "SIP/2.0 180 Ringing\n") +
                           referNotify(3, "terminated;reason=noresource", "SIP/2.0 200 OK\n");
  auto sipp = startSipp(peersDir_->path(), "blind",
                        callee(rtp.port(), check("referTo", "Refer-To: .?sip:carol@example\\\\.org"), tail, ",referTo"),
                        port);
  const int callId = dial(accId, port);
  driver_->send({{"what", "transferCall"}, {"callId", callId}, {"target", "sip:carol@example.org"}});
  auto progress = driver_->waitFor("onTransferStatus", [](const Json& e) { return e["final"] == false; });
  ASSERT_TRUE(progress);
  EXPECT_EQ((*progress)["callId"], callId);
  // A code below 200 is provisional, such as the 180 in the script. The exact number is not asked
  // for here; TransferProgressCarriesTheSipfragsCode checks exact codes.
  EXPECT_LT((*progress)["statusCode"], 200);
  auto done = driver_->waitFor("onTransferStatus", [](const Json& e) { return e["final"] == true; });
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["statusCode"], 200);
  // Reporting success does not end the call. The referring side still hangs up itself, and the
  // callee's scenario waits for that BYE.
  hangup(callId);
  EXPECT_EQ(sipp->wait(10s), 0) << "sipp saw the REFER to carol";
}

// The far end's own progress codes pass on, also those liblinphone has no
// call state for (182) and a refusal (486, which it reads as a failure).
TEST_F(WrapperFeaturesTest, TransferProgressCarriesTheSipfragsCode) {
  const int accId = registerUser("alice19");
  RtpSink rtp;
  const int port = freePort();
  // A 182 in an active NOTIFY must come out as not final, and a 486 in a terminated one as final.
  // Whether progress is over is thus independent of whether the transfer succeeded.
  const std::string tail = referNotify(1, "active;expires=60", "SIP/2.0 182 Queued\n") +
                           referNotify(3, "terminated;reason=noresource", "SIP/2.0 486 Busy Here\n");
  auto sipp = startSipp(peersDir_->path(), "blind_refused", callee(rtp.port(), "", tail), port);
  const int callId = dial(accId, port);
  driver_->send({{"what", "transferCall"}, {"callId", callId}, {"target", "sip:carol@example.org"}});
  // The wait asks for 182 itself, so other provisional reports may come before it without failing
  // the test.
  auto queued = driver_->waitFor("onTransferStatus", [](const Json& e) { return e["statusCode"] == 182; });
  ASSERT_TRUE(queued) << "the 182 of the sipfrag was not reported";
  EXPECT_EQ((*queued)["callId"], callId);
  EXPECT_EQ((*queued)["statusText"], "Queued");
  EXPECT_EQ((*queued)["final"], false);
  auto done = driver_->waitFor("onTransferStatus", [](const Json& e) { return e["final"] == true; });
  ASSERT_TRUE(done);
  // The refused transfer keeps the far end's own code and text, so a user can be told why it
  // failed.
  EXPECT_EQ((*done)["statusCode"], 486) << done->dump();
  EXPECT_EQ((*done)["statusText"], "Busy Here") << done->dump();
  hangup(callId);
  EXPECT_EQ(sipp->wait(10s), 0);
}

TEST_F(WrapperFeaturesTest, AttendedTransferRefersWithReplacesOfTheOtherDialog) {
  const int accId = registerUser("alice11");
  RtpSink rtpA;
  RtpSink rtpB;
  const int portA = freePort();
  const int portB = freePort();
  // Three separate expressions, so the order of the two tags does not matter. In a Refer-To
  // address the equals sign of a tag is percent-encoded, and %3d and %3D are equally valid.
  const std::string checks =
      check("replaces", "Refer-To: .?sip:peer@127\\\\.0\\\\.0\\\\.1[^>]*Replaces=") +
      check("toTag", "Refer-To:[^\\r\\n]*to-tag%3[dD]") + check("fromTag", "Refer-To:[^\\r\\n]*from-tag%3[dD]");
  const std::string tail = referNotify(1, "terminated;reason=noresource", "SIP/2.0 200 OK\n");
  // The last argument lists the variables that the three checks assign, so that sipp finds each of
  // them referenced.
  auto sippA = startSipp(peersDir_->path(), "attended_a", callee(rtpA.port(), checks, tail, ",replaces,toTag,fromTag"), portA);
  auto sippB = startSipp(peersDir_->path(), "attended_b", callee(rtpB.port()), portB);
  const int callA = dial(accId, portA);
  hold(callA);
  const int callB = dial(accId, portB);
  // With "replaces" true the target is the id of another call instead of an address. The REFER
  // goes out on callA, and the dialog of callB is the one it offers to replace.
  driver_->send({{"what", "transferCall"}, {"replaces", true}, {"callId", callA}, {"target", callB}});
  auto done = driver_->waitFor("onTransferStatus", [](const Json& e) { return e["final"] == true; });
  ASSERT_TRUE(done);
  // Progress is reported for the call that was transferred, not for the one named as the target.
  EXPECT_EQ((*done)["callId"], callA);
  EXPECT_EQ((*done)["statusCode"], 200);
  // Neither call is ended by the transfer in this test, because the far ends only play their
  // scripts. Both are hung up so that both scenarios can finish.
  hangup(callA);
  hangup(callB);
  EXPECT_EQ(sippA->wait(10s), 0) << "the REFER carried Replaces with both tags";
  EXPECT_EQ(sippB->wait(10s), 0);
}

TEST_F(WrapperFeaturesTest, InviteWithReplacesTakesTheCallOverUnderANewId) {
  const int accId = registerUser("alice22");
  RtpSink rtpA;
  RtpSink rtpB;
  const int portA = freePort();
  // The callee logs the dialog as the engine sees it: Call-ID, the engine's
  // tag (its local tag: to-tag) and the callee's tag (from-tag).
  const auto logFile = peersDir_->path() / "replaced_a.logs";
  // The expression stores the whole match in "all" and the bracketed part, the bare tag, in
  // "engineTag". The logged text after the word REPLACES already has the form of a Replaces header
  // value, so the test can paste it in unchanged.
  const std::string logDialog =
      "<ereg regexp=\"tag=([^;>]+)\" search_in=\"hdr\" header=\"From:\" check_it=\"true\" assign_to=\"all,engineTag\"/>"
      "<log message=\"REPLACES [call_id];to-tag=[$engineTag];from-tag=[pid]SIPpTag01[call_number]\"/>";
  auto sippA = startSipp(peersDir_->path(), "replaced_a", callee(rtpA.port(), "", "", ",all", logDialog), portA, "",
                         {"-trace_logs", "-log_file", logFile.string()});
  const int callId = dial(accId, portA);
  std::string replaces;
  // Up to 100 tries with 50 ms between them, about 5 s. The log may not exist yet at first; the
  // stream then fails to open, no line is read and the next try follows.
  for (int i = 0; i < 100 && replaces.empty(); ++i) {
    std::ifstream in(logFile);
    std::string line;
    while (std::getline(in, line)) {
      // 9 is the length of "REPLACES " with its blank, so what remains is the header value alone.
      if (const auto at = line.find("REPLACES "); at != std::string::npos) replaces = line.substr(at + 9);
    }
    if (replaces.empty()) std::this_thread::sleep_for(50ms);
  }
  // Without the dialog's tags the INVITE below would carry an empty Replaces, so the test stops
  // here.
  ASSERT_FALSE(replaces.empty()) << "the callee did not log its dialog";

  // A third party, through the registrar, takes the call over.
  const std::string inDialogB =
      " [next_url] SIP/2.0\nVia: SIP/2.0/UDP [local_ip]:[local_port];branch=[branch]\n"
      "[last_From:]\n[last_To:]\nCall-ID: [call_id]\n[routes]\n";
  // The INVITE is a new dialog with its own Call-ID and tag; only the Replaces header ties it to
  // the running call. In the step for the 200, rrs keeps the recorded route, which the ACK and the
  // later answer need to travel through the registrar.
  const std::string scenarioB =
      kHead + "<send retrans=\"500\"><![CDATA[\nINVITE sip:alice22@127.0.0.1:" + std::to_string(kamailio_->port()) +
      " SIP/2.0\nVia: SIP/2.0/UDP [local_ip]:[local_port];branch=[branch]\n"
      "From: <sip:carol@127.0.0.1>;tag=[pid]SIPpTag00[call_number]\nTo: <sip:alice22@127.0.0.1>\n"
      "Call-ID: [call_id]\nCSeq: 1 INVITE\nContact: <sip:carol@[local_ip]:[local_port]>\nMax-Forwards: 70\n"
      "Replaces: " + replaces + "\nContent-Type: application/sdp\nContent-Length: [len]\n\n" +
      sdp(rtpB.port(), "sendrecv") + "]]></send>\n"
      "<recv response=\"100\" optional=\"true\"/>\n<recv response=\"180\" optional=\"true\"/>\n"
      "<recv response=\"200\" rrs=\"true\"/>\n"
      "<send><![CDATA[\nACK" + inDialogB + "CSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n"
      "<recv request=\"BYE\"/>\n" + okInDialog() + "</scenario>\n";
  // Started only now, because the scenario contains the Replaces value read from the first
  // callee's log.
  auto sippB = startSipp(peersDir_->path(), "replacing_b", scenarioB, freePort(),
                         "127.0.0.1:" + std::to_string(kamailio_->port()));
  auto replaced = driver_->waitFor("replacedCall");
  ASSERT_TRUE(replaced) << "Replaces: " << replaces;
  EXPECT_EQ((*replaced)["callId"], callId);
  // The call goes on under a new id and is confirmed from the start. A host has to move what it
  // keeps for callId over to newId when it gets this event.
  const int newId = (*replaced)["newId"];
  EXPECT_NE(newId, callId);
  EXPECT_EQ((*replaced)["state"], 5);
  EXPECT_EQ((*replaced)["stateText"], "CONFIRMED");
  // The test has not hung up callId. The BYE that lets this scenario finish was sent by the engine
  // when the new dialog took over.
  EXPECT_EQ(sippA->wait(10s), 0) << "the replaced dialog was ended with a BYE";
  hangup(newId);
  EXPECT_EQ(sippB->wait(10s), 0) << "the new dialog was ended by hanging up the new id";
}

// Follows two calls through joining, splitting and separate ends. Each step asks for what must
// happen and also that no call ends before it was hung up.
TEST_F(WrapperFeaturesTest, ConferenceMixesTwoCallsAndBothStayUntilHangup) {
  const int accId = registerUser("alice12");
  RtpSink rtpA;
  RtpSink rtpB;
  const int portA = freePort();
  const int portB = freePort();
  auto sippA = startSipp(peersDir_->path(), "conf_a", callee(rtpA.port()), portA);
  auto sippB = startSipp(peersDir_->path(), "conf_b", callee(rtpB.port()), portB);
  const int callA = dial(accId, portA);
  hold(callA);
  const int callB = dial(accId, portB);
  driver_->send({{"what", "connectConference"}, {"firstCall", callA}, {"secondCall", callB}});
  // liblinphone 5.1 keeps one thread of its audio conference after the core
  // is gone.
  allowedExtraThreads_ = 1;
  // In the conference both far ends get audio at the same time.
  const auto until = std::chrono::steady_clock::now() + 8s;
  bool both = false;
  // Counts are compared over 400 ms, and both sinks must grow by more than 5 packets in the same
  // round: from 100 to at least 106, for example. Totals alone could stem from before the hold.
  while (!both && std::chrono::steady_clock::now() < until) {
    const int a = rtpA.packets();
    const int b = rtpB.packets();
    std::this_thread::sleep_for(400ms);
    both = rtpA.packets() > a + 5 && rtpB.packets() > b + 5;
  }
  EXPECT_TRUE(both) << "RTP to A " << rtpA.packets() << ", to B " << rtpB.packets();
  driver_->send({{"what", "destroyConference"}, {"firstCall", callA}, {"secondCall", callB}});
  // An event that must not come cannot be waited for. The test gives it half a second, fetches
  // what there is and then looks through the list.
  std::this_thread::sleep_for(500ms);
  driver_->drain();
  for (std::size_t i = firstEvent_; i < driver_->events().size(); ++i) {
    const Json& e = driver_->events()[i];
    // The search covers the test from its start, so a call that ended while the conference was
    // being set up is noticed as well.
    EXPECT_FALSE(e["what"] == "onCallState" && e["state"] == 6) << "a call ended early: " << e.dump();
  }
  // Hanging up one member leaves the other in the call; hanging that one up
  // once the first has gone used to crash the engine on a freed mixer.
  hangup(callA);
  EXPECT_EQ(sippA->wait(10s), 0) << "A stayed in the call until the BYE";
  EXPECT_TRUE(driver_->waitFor("onCallState", [callA](const Json& e) {
    return e["callId"] == callA && e["state"] == 6;
  })) << "A did not end";
  // The pause leaves time for a wrong end of B to show. The scan below then looks for callB alone,
  // since the end of callA is expected by now.
  std::this_thread::sleep_for(500ms);
  driver_->drain();
  for (std::size_t i = firstEvent_; i < driver_->events().size(); ++i) {
    const Json& e = driver_->events()[i];
    EXPECT_FALSE(e["what"] == "onCallState" && e["callId"] == callB && e["state"] == 6)
        << "B ended with A: " << e.dump();
  }
  // The mixer's first member is gone at this point, so this hang-up covers the last member leaving
  // on its own.
  hangup(callB);
  EXPECT_EQ(sippB->wait(10s), 0) << "B stayed in the call until the BYE";
  EXPECT_TRUE(driver_->waitFor("onCallState", [callB](const Json& e) {
    return e["callId"] == callB && e["state"] == 6;
  })) << "B did not end";
}

// Each far end plays a tone of its own. In the conference each hears the
// other's; split the way call control splits (the second call held, the
// conference destroyed twice) each hears only the user (here the null
// device: silence), also once the held call is taken back.
TEST_F(WrapperFeaturesTest, ASplitConferenceLeavesEachCallWithTheUserAlone) {
  auto conference = startToneConference("alice14", "split");
  // The names are bound to the non-static members in their order of declaration. A member added to
  // ToneConference or moved there must be followed here.
  auto& [rtpA, rtpB, sippA, sippB, callA, callB, connect] = *conference;
  constexpr double kToneA = ToneConference::kToneA;
  constexpr double kToneB = ToneConference::kToneB;
  constexpr double kHeard = ToneConference::kHeard;
  constexpr double kNone = ToneConference::kNone;
  // These two are assigned again after each change below, so they hold the latest measurement and
  // not the one made in the conference.
  auto [bHearsA, aHearsB] = conference->waitMixed();
  std::cout << "[figures] in the conference: B hears A at " << bHearsA << ", A hears B at " << aHearsB << "\n";
  ASSERT_GE(bHearsA, kHeard) << "the conference does not mix A into B";
  ASSERT_GE(aHearsB, kHeard) << "the conference does not mix B into A";

  driver_->skipPending();
  // Marks where the split begins. Media events from setting up the conference lie before this
  // index and do not count as changes caused by it.
  const std::size_t splitAt = driver_->events().size();
  driver_->send({{"what", "holdCall"}, {"callId", callB}});
  driver_->send({{"what", "destroyConference"}, {"firstCall", callA}, {"secondCall", callB}});
  // The repeated request finds no conference any more and must leave the calls as they are.
  driver_->send({{"what", "destroyConference"}, {"firstCall", callA}, {"secondCall", callB}});
  EXPECT_TRUE(driver_->waitFor("onCallMediaState", [callB](const Json& e) {
    return e["callId"] == callB && e["mediaList"][0]["status"] == 2;
  })) << "B was not held";
  // Long enough for late events to arrive and for the sound of the conference to fade out before
  // the measurements.
  std::this_thread::sleep_for(1500ms);
  driver_->drain();
  for (std::size_t i = splitAt; i < driver_->events().size(); ++i) {
    const Json& e = driver_->events()[i];
    // Splitting has to be invisible to the first call: B's hold may change the media of B, but
    // nothing may be reported for A.
    EXPECT_FALSE(e["what"] == "onCallMediaState" && e["callId"] == callA) << "A's media changed: " << e.dump();
    EXPECT_FALSE(e["what"] == "onCallState" && e["state"] == 6) << "a call ended: " << e.dump();
  }
  bHearsA = rtpB.levelOf(kToneA, 1000ms);
  aHearsB = rtpA.levelOf(kToneB, 1000ms);
  // Measured for whether audio arrives, not for its strength. A peer that gets none gives a
  // negative level, which would also count as below kNone, so this guards the two silence checks
  // against a dead stream.
  const double aHearsAnything = rtpA.levelOf(kToneA, 500ms);
  std::cout << "[figures] split: held B hears A at " << bHearsA << ", A hears B at " << aHearsB << "\n";
  EXPECT_LT(bHearsA, kNone) << "the held call still hears the other";
  EXPECT_LT(aHearsB, kNone) << "the first call still hears the held one";
  EXPECT_GE(aHearsAnything, 0) << "the first call gets no audio after the split";

  // The user turns to B: A held, B resumed, each alone with the user.
  hold(callA);
  // Sent after A is on hold, so the two calls do not run at the same time while the user changes
  // from one to the other.
  driver_->send({{"what", "resumeCall"}, {"callId", callB}});
  EXPECT_TRUE(driver_->waitFor("onCallMediaState", [callB](const Json& e) {
    return e["callId"] == callB && e["mediaList"][0]["status"] == 1;
  })) << "B was not resumed";
  // Leaves the resumed stream a second to settle, so that the levels belong to the new state.
  std::this_thread::sleep_for(1000ms);
  bHearsA = rtpB.levelOf(kToneA, 1000ms);
  aHearsB = rtpA.levelOf(kToneB, 1000ms);
  std::cout << "[figures] B taken back: B hears A at " << bHearsA << ", held A hears B at " << aHearsB << "\n";
  EXPECT_LT(bHearsA, kNone) << "the resumed call hears the held one";
  EXPECT_LT(aHearsB, kNone) << "the held call hears the resumed one";
  // Again a negative level would mean that B gets no audio, and the silence measured above would
  // then prove nothing.
  EXPECT_GE(rtpB.levelOf(kToneB, 500ms), 0) << "the resumed call gets no audio";

  hangUpBoth(*conference);
}

// Call control holds a conference by holding both calls, and resumes both
// and connects them again: held, nobody hears anyone; back, mixed again.
TEST_F(WrapperFeaturesTest, AHeldConferenceMixesNothingUntilItIsBack) {
  auto conference = startToneConference("alice15", "held_conf");
  const int callA = conference->callA;
  const int callB = conference->callB;
  constexpr double kHeard = ToneConference::kHeard;
  constexpr double kNone = ToneConference::kNone;
  // waitMixed also returns after its time limit, so the levels are compared once more. True means
  // both directions were heard in the same round.
  auto mixed = [&] {
    auto [bHearsA, aHearsB] = conference->waitMixed();
    return bHearsA >= kHeard && aHearsB >= kHeard;
  };
  ASSERT_TRUE(mixed()) << "the conference does not mix";

  hold(callA);
  hold(callB);
  // Sound already on its way when the calls were held must have passed before the silence is
  // measured.
  std::this_thread::sleep_for(500ms);
  const auto [bHearsA, aHearsB] = conference->levels(1000ms);
  std::cout << "[figures] held conference: B hears A at " << bHearsA << ", A hears B at " << aHearsB << "\n";
  EXPECT_LT(bHearsA, kNone) << "a held conference still mixes A into B";
  EXPECT_LT(aHearsB, kNone) << "a held conference still mixes B into A";

  for (int callId : {callA, callB}) driver_->send({{"what", "resumeCall"}, {"callId", callId}});
  // The resumed calls may report in either order, and one of them more than once. The set counts
  // each call a single time, so two reports from A do not stand for B.
  std::set<int> resumed;
  while (resumed.size() < 2) {
    auto media = driver_->waitFor("onCallMediaState", [&](const Json& e) {
      return (e["callId"] == callA || e["callId"] == callB) && e["mediaList"][0]["status"] == 1;
    });
    // Without this exit a call that is never resumed would keep the loop going for ever, since
    // each further wait just times out.
    if (!media) break;
    resumed.insert((*media)["callId"].get<int>());
  }
  EXPECT_EQ(resumed.size(), 2u) << "not both calls were resumed";
  // The resumed calls are joined again with the request kept from the start, as call control does
  // after a hold.
  driver_->send(conference->connect);
  EXPECT_TRUE(mixed()) << "the resumed conference does not mix";

  hangUpBoth(*conference);
}

TEST_F(WrapperFeaturesTest, SubscriptionDeliversNotifyBodiesWholeAndItsEnd) {
  const int accId = registerUser("alice13");
  std::string large = "<?xml version=\"1.0\"?><dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" "
                      "version=\"2\" state=\"full\" entity=\"sip:peer@127.0.0.1\">";
  // Grows the document past 12000 bytes, well above the usual 8192 byte buffer. The event is
  // larger still, because the body's quotes are escaped in JSON.
  for (int i = 0; large.size() < 12000; ++i) {
    large += "<dialog id=\"d" + std::to_string(i) + "\"><state>confirmed</state></dialog>";
  }
  large += "</dialog-info>";
  const std::string small = "<dialog-info version=\"1\" state=\"full\"/>";
  const std::string notify = "Event: dialog\nSubscription-State: active;expires=600\n";
  const int port = freePort();
  // The script runs through a whole subscription: answer, small NOTIFY, large NOTIFY, a refreshing
  // SUBSCRIBE and a NOTIFY that ends it. The last comes only after the refresh, so the test
  // decides with "resubscribe" when the end happens.
  const std::string scenario =
      kHead + recvOpening("SUBSCRIBE", check("event", "Event: dialog")) + okWithTag("Expires: 600\n") +
      inDialog("NOTIFY", 1, notify, "application/dialog-info+xml", small) + "<recv response=\"200\"/>\n" +
      inDialog("NOTIFY", 2, notify, "application/dialog-info+xml", large) + "<recv response=\"200\"/>\n" +
      "<recv request=\"SUBSCRIBE\"/>\n" + okInDialog("Expires: 600\n") +
      inDialog("NOTIFY", 3, "Event: dialog\nSubscription-State: terminated;reason=deactivated\n",
               "application/dialog-info+xml", small) +
      "<recv response=\"200\"/>\n<Reference variables=\"event\"/></scenario>\n";
  auto sipp = startSipp(peersDir_->path(), "notifier", scenario, port);

  driver_->send(subscribeRequest(accId, "peer@127.0.0.1#dialog", port));
  ASSERT_TRUE(stateOf("peer@127.0.0.1#dialog", "SENT"));
  // The request's result comes back as an event with the request's own name. Status 0 here is the
  // result of the request, while the state of the subscription is reported in onStateChanged.
  auto result = driver_->waitFor("subscribe");
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["status"], 0);
  // sipp sends the NOTIFY right after its answer and the proxy may pass it on
  // first: ACCEPTED comes before or after the first onNotify, but before ACTIVE.
  auto first = driver_->waitFor("onNotify");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["message"]["body"], small);
  EXPECT_EQ(headerValue((*first)["message"], "Event"), "dialog");
  auto active = stateOf("peer@127.0.0.1#dialog", "ACTIVE");
  ASSERT_TRUE(active);
  // The wait for onNotify may already have passed ACCEPTED, and a further wait would then miss it.
  // That is why it is looked up in the history.
  const auto acceptedAt = stateIndex("peer@127.0.0.1#dialog", "ACCEPTED");
  ASSERT_TRUE(acceptedAt);
  EXPECT_LT(*acceptedAt, *stateIndex("peer@127.0.0.1#dialog", "ACTIVE"));
  EXPECT_EQ(headerValue((*active)["message"], "Subscription-State"), "active;expires=600");
  auto second = driver_->waitFor("onNotify");
  ASSERT_TRUE(second);
  // The body is compared as a whole, so a cut at the buffer's size or a lost character would show.
  EXPECT_EQ((*second)["message"]["body"], large) << "the large body arrived whole";
  EXPECT_GE(driver_->largeEvents(), 1) << "the event did not fit 8192 bytes and was fetched by its size";

  // Makes the engine send the second SUBSCRIBE of the script, which sipp answers and follows with
  // the terminating NOTIFY.
  driver_->send({{"what", "resubscribe"}, {"identifier", "peer@127.0.0.1#dialog"}});
  auto again = driver_->waitFor("resubscribe");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["status"], 0);
  auto ended = stateOf("peer@127.0.0.1#dialog", "TERMINATED");
  ASSERT_TRUE(ended);
  // The cause is the reason parameter of the Subscription-State header, here reason=deactivated.
  EXPECT_EQ((*ended)["cause"], "deactivated");
  // Sent for a subscription that has already ended: it clears the identifier, and no further
  // message to sipp is expected.
  driver_->send({{"what", "removeSubscription"}, {"identifier", "peer@127.0.0.1#dialog"}});
  EXPECT_EQ(sipp->wait(10s), 0);

  // Unknown identifiers are refused, not crashed on.
  driver_->send({{"what", "unsubscribe"}, {"identifier", "nobody#dialog"}});
  auto refused = driver_->waitFor("unsubscribe");
  ASSERT_TRUE(refused);
  EXPECT_NE((*refused)["status"], 0);
}

// A resource list's NOTIFY comes in parts (RFC 4662: multipart/related, the
// list's RLMI document first, a presence document per resource), relayed
// by the registrar: the parts pass the check belle-sip's split gets and
// reach the worker whole, with each of its headers once (belle-sip adds
// its split's Content-Type and Content-Length to the message's: the event
// showed both twice).
TEST_F(WrapperFeaturesTest, AResourceListsNotifyInPartsIsDeliveredWhole) {
  const int accId = registerUser("alice18");
  const int port = freePort();
  std::string body = "--50UBfW7LSCVLtggUPe5z\r\nContent-Transfer-Encoding: binary\r\n"
                     "Content-ID: <nXYxAE@pres.example.com>\r\nContent-Type: application/rlmi+xml;charset=\"UTF-8\"\r\n\r\n"
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?><list xmlns=\"urn:ietf:params:xml:ns:rlmi\" "
                     "uri=\"sip:list@127.0.0.1\" version=\"1\" fullState=\"true\">";
  // Collected apart from body, because the list document must be closed before the first presence
  // part begins. The loop fills both, and they are put together after it.
  std::string parts;
  for (const char* user : {"bob", "carol"}) {
    body += std::string("<resource uri=\"sip:") + user + "@127.0.0.1\"><instance id=\"" + user +
            "\" state=\"active\" cid=\"" + user + "@pres.example.com\"/></resource>";
    parts += std::string("\r\n--50UBfW7LSCVLtggUPe5z\r\nContent-Transfer-Encoding: binary\r\nContent-ID: <") + user +
             "@pres.example.com>\r\nContent-Type: application/pidf+xml;charset=\"UTF-8\"\r\n\r\n"
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?><presence xmlns=\"urn:ietf:params:xml:ns:pidf\" "
             "entity=\"sip:" + user + "@127.0.0.1\"><tuple id=\"t1\"><status><basic>open</basic></status></tuple>"
             "</presence>";
  }
  // The boundary with two dashes behind it ends the multipart body. The order is the list, the
  // presence of bob, then that of carol.
  body += "</list>" + parts + "\r\n--50UBfW7LSCVLtggUPe5z--\r\n";
  auto sipp = startSipp(peersDir_->path(), "list_notifier",
                        notifier({{".", "multipart/related;type=\"application/rlmi+xml\";"
                                        "start=\"<nXYxAE@pres.example.com>\";boundary=50UBfW7LSCVLtggUPe5z",
                                   {{0, body}}}}),
                        port);
  const std::string id = "list@127.0.0.1#presence";
  Json request = subscribeRequest(accId, id, port);
  request["type"] = "presence";  // the package of its documents
  driver_->send(request);
  // The wait is given 15 s instead of the usual 10 and is bound to this identifier, so a NOTIFY
  // for another subscription cannot satisfy it.
  auto notify = driver_->waitFor("onNotify", [&](const Json& e) { return e["identifier"] == id; }, 15s);
  ASSERT_TRUE(notify) << "the NOTIFY in parts did not arrive";
  // Compared byte for byte with what was sent, boundaries and line ends included, so a body put
  // together again in another form would fail.
  EXPECT_EQ((*notify)["message"]["body"], body);
  // Searching backwards from position 0 finds a match only at the very start, so this asks whether
  // the value begins with multipart/related.
  EXPECT_EQ(headerValue((*notify)["message"], "Content-Type").rfind("multipart/related", 0), 0u) << notify->dump();
  for (const char* name : {"Content-Type", "Content-Length"}) {
    int lines = 0;
    // The header list is counted by hand, because headerValue gives one value and would not show
    // that a header is there twice.
    for (const Json& header : (*notify)["message"]["headers"]) lines += header["name"] == name ? 1 : 0;
    EXPECT_EQ(lines, 1) << name << " in " << notify->dump();
  }
  // The header names the hop the message really came from. The address must be the registrar's,
  // although sipp wrote the NOTIFY.
  EXPECT_EQ(headerValue((*notify)["message"], "X-Pjw-Received-From"),
            "stream 127.0.0.1:" + std::to_string(kamailio_->port()))
      << "not relayed by the registrar";
  ASSERT_TRUE(stateOf(id, "ACTIVE"));
  driver_->send({{"what", "removeSubscription"}, {"identifier", id}});
  EXPECT_EQ(sipp->wait(10s), 0);
}

// A subscribe under an identifier in use replaces that subscription: the
// end of the old one is not reported as the end of the new one.
TEST_F(WrapperFeaturesTest, ASubscriptionReplacedUnderItsIdentifierEndsSilently) {
  const int accId = registerUser("alice17");
  const int port = freePort();
  // The two subscriptions are two calls to sipp, and with -m 10 it does not stop after the first.
  // The test therefore does not wait for it to finish.
  auto sipp = startSipp(peersDir_->path(), "replaced",
                        notifier({{".", "application/dialog-info+xml", {{0, dialogInfo("sip:peer@127.0.0.1", "")}}}}),
                        port, "", {"-m", "10"});
  const std::string id = "peer@127.0.0.1#dialog";
  driver_->send(subscribeRequest(accId, id, port));
  ASSERT_TRUE(stateOf(id, "ACTIVE"));
  driver_->skipPending();
  // Everything before this index belongs to the first subscription. Its events must not take part
  // in the search for a false end below.
  const std::size_t from = driver_->events().size();
  driver_->send(subscribeRequest(accId, id, port));
  // Asks for the next state of whatever name. If the old subscription's end were reported, it
  // would come up here in place of SENT.
  auto next = driver_->waitFor("onStateChanged", [&](const Json& e) { return e["identifier"] == id; });
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["stateName"], "SENT");
  ASSERT_TRUE(stateOf(id, "ACTIVE")) << "the new one";
  // The old dialog may end after the new one is active, so late events get 300 ms before the list
  // is searched.
  std::this_thread::sleep_for(300ms);
  driver_->drain();
  for (std::size_t i = from; i < driver_->events().size(); ++i) {
    const Json& e = driver_->events()[i];
    EXPECT_FALSE(e["what"] == "onStateChanged" && e["identifier"] == id && e["stateName"] == "TERMINATED") << e.dump();
  }
  driver_->send({{"what", "removeSubscription"}, {"identifier", id}});
}

TEST_F(WrapperFeaturesTest, UnsubscribeEndsTheDialog) {
  const int accId = registerUser("alice14");
  const int port = freePort();
  // The script sends no terminating NOTIFY after the SUBSCRIBE with Expires 0. The TERMINATED
  // awaited below must therefore come from the engine itself once that request is answered.
  const std::string scenario =
      kHead + recvOpening("SUBSCRIBE") + okWithTag("Expires: 600\n") +
      inDialog("NOTIFY", 1, "Event: dialog\nSubscription-State: active;expires=600\n",
               "application/dialog-info+xml", "<dialog-info/>") +
      "<recv response=\"200\"/>\n<recv request=\"SUBSCRIBE\">" + ereg("zero", "Expires: 0") + "</recv>\n" +
      okInDialog("Expires: 0\n") + "<Reference variables=\"zero\"/></scenario>\n";
  auto sipp = startSipp(peersDir_->path(), "unsubscribe", scenario, port);
  driver_->send(subscribeRequest(accId, "peer#dialog", port));
  ASSERT_TRUE(stateOf("peer#dialog", "ACTIVE"));
  driver_->send({{"what", "unsubscribe"}, {"identifier", "peer#dialog"}});
  auto result = driver_->waitFor("unsubscribe");
  ASSERT_TRUE(result);
  // Status 0 is the result of the request. The end of the subscription is a separate event, which
  // the next line waits for.
  EXPECT_EQ((*result)["status"], 0);
  ASSERT_TRUE(stateOf("peer#dialog", "TERMINATED"));
  EXPECT_EQ(sipp->wait(10s), 0) << "sipp got the SUBSCRIBE with Expires 0";
}

// One refusal of a SUBSCRIBE: the status line's code and text, and the header that must reach the
// worker with it. The header matters because it tells when or with what value to try again.
struct Refusal {
  const char* status;
  const char* header;
  const char* value;
  bool byRegistrar;  // the registrar answers itself, no sipp
};

class SubscriptionRefusalTest : public WrapperFeaturesTest,
                                public ::testing::WithParamInterface<Refusal> {};

// A refused subscription ends without having been active. The test takes the answer from the
// TERMINATED state, whose message must hold both the code and the named header.
TEST_P(SubscriptionRefusalTest, ReportsTheAnswerWithItsHeader) {
  const Refusal& c = GetParam();
  const int accId = registerUser("alice15");
  const int port = freePort();
  const std::string scenario =
      kHead + "<recv request=\"SUBSCRIBE\"/>\n<send><![CDATA[\nSIP/2.0 " + c.status +
      "\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]x\n[last_Call-ID:]\n[last_CSeq:]\n" + c.header +
      ": " + c.value + "\nContent-Length: 0\n\n]]></send>\n</scenario>\n";
  // Stays empty in the case where the registrar answers, and the end of the test then has no
  // process to wait for.
  std::unique_ptr<PeerProcess> sipp;
  Json request = subscribeRequest(accId, "peer#message-summary", port, 60);
  if (c.byRegistrar) {
    // The SUBSCRIBE goes to a user at kamailio itself, so the refusal comes from the registrar and
    // the scenario built above is not started.
    request["target"] = "sip:unavailable@127.0.0.1:" + std::to_string(kamailio_->port());
  } else {
    sipp = startSipp(peersDir_->path(), "refusal", scenario, port);
  }
  driver_->send(request);
  auto ended = stateOf("peer#message-summary", "TERMINATED");
  ASSERT_TRUE(ended);
  const Json& message = (*ended)["message"];
  // atoi stops at the first character that is no digit: "423 Interval Too Brief" gives 423.
  EXPECT_EQ(message["code"], std::atoi(c.status));
  EXPECT_EQ(headerValue(message, c.header), c.value);
  if (sipp) {
    EXPECT_EQ(sipp->wait(10s), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, SubscriptionRefusalTest,
                         ::testing::Values(Refusal{"423 Interval Too Brief", "Min-Expires", "3600", false},
                                           Refusal{"503 Service Unavailable", "Retry-After", "30", true}));

// Covers the relayed case: sipp writes the NOTIFY, but the registrar hands it to the engine.
// ForeignNotifyTest covers notices that come straight from another socket.
TEST_F(WrapperFeaturesTest, UnsolicitedNotifyTellsWhetherTheRegistrarSentIt) {
  const int accId = registerUser("alice16");
  const std::string notify =
      "<send retrans=\"500\"><![CDATA[\nNOTIFY sip:alice16@127.0.0.1:TARGETPORT SIP/2.0\n"
      "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
      "From: <sip:pbx@127.0.0.1>;tag=[pid]n\nTo: <sip:alice16@127.0.0.1>\nCall-ID: [call_id]\n"
      "CSeq: 1 NOTIFY\nMax-Forwards: 70\nEvent: check-sync\nSubscription-State: terminated\n"
      "Contact: <sip:pbx@[local_ip]:[local_port]>\nContent-Type: text/plain\nContent-Length: [len]\n\nreboot=false]]></send>\n"
      "<recv response=\"200\"/>\n</scenario>\n";
  std::string viaProxy = kHead + notify;
  // 10 is the length of "TARGETPORT". The port is filled in here, while the names in square
  // brackets are left for sipp to replace when it sends.
  viaProxy.replace(viaProxy.find("TARGETPORT"), 10, std::to_string(kamailio_->port()));
  auto relayed = startSipp(peersDir_->path(), "checksync_proxy", viaProxy, freePort(),
                           "127.0.0.1:" + std::to_string(kamailio_->port()));
  auto fromProxy = driver_->waitFor("onUnsolicitedNotify");
  ASSERT_TRUE(fromProxy);
  EXPECT_EQ((*fromProxy)["accId"], accId);
  // What counts is the hop that delivered the notice. sipp is its author, yet the mark is true
  // because it came by way of the registrar.
  EXPECT_EQ((*fromProxy)["fromRegistrar"], true);
  EXPECT_EQ(headerValue((*fromProxy)["message"], "Event"), "check-sync");
  EXPECT_EQ((*fromProxy)["message"]["body"], "reboot=false");
  EXPECT_EQ(relayed->wait(10s), 0);
  // The last hop was the registrar.
  const std::string sourceAddress = (*fromProxy)["sourceAddress"];
  EXPECT_EQ(sourceAddress, "127.0.0.1:" + std::to_string(kamailio_->port()));
}

// A NOTIFY sent straight to the engine's UDP port (it listens on no other),
// how its top Via names the last hop, and what else it claims.
struct ForeignNotify {
  // Also becomes the test's name and a part of the Call-ID and branch. It should keep to letters,
  // digits and underscores, the characters test names may have.
  const char* name;
  const char* via;  // SENDER is the sending socket's port, REGISTRAR the registrar's
  const char* header = "";  // a further header line, if any
  // The stack answers to the hop the Via names (as it corrected it); a Via
  // that keeps the registrar's address sends the answer there.
  bool answeredToSender = true;
};

class ForeignNotifyTest : public WrapperFeaturesTest, public ::testing::WithParamInterface<ForeignNotify> {};

// Sends two notices through one socket: a check-sync, which must be refused without an event, and
// then a harmless one, which must be reported with its true source. The second also serves to show
// that nothing was reported for the first.
TEST_P(ForeignNotifyTest, IsMarkedAsNotFromTheRegistrar) {
  const ForeignNotify& c = GetParam();
  const int accId = registerUser("alice19");
  // The port is looked up at run time, since the engine chooses it. 0 means that no listener was
  // found, and nothing could be sent then.
  const int enginePort = engineSipPort(RawSipSocket::Transport::Udp);
  ASSERT_NE(enginePort, 0) << "no SIP listener of the engine found";
  RawSipSocket sender(RawSipSocket::Transport::Udp, enginePort);
  ASSERT_TRUE(sender.connected());
  std::string via = c.via;
  std::string header = c.header;
  for (auto [key, port] : {std::pair{"SENDER", sender.localPort()}, std::pair{"REGISTRAR", kamailio_->port()}}) {
    for (std::string* text : {&via, &header}) {
      while (text->find(key) != std::string::npos) text->replace(text->find(key), std::strlen(key), std::to_string(port));
    }
  }
  // The line end is added only to a header that exists. An empty line here would end the SIP
  // headers early and turn the rest into the body.
  if (!header.empty()) header += "\r\n";
  auto notifyWith = [&](const std::string& event, const std::string& callId) {
    // Call-ID and branch are built from callId, so the two notices are separate transactions; with
    // equal ones the stack would take the second for a repeat of the first. Content-Length 12 is
    // the length of "reboot=false" and must change with that text.
    return "NOTIFY sip:alice19@127.0.0.1:" + std::to_string(enginePort) + " SIP/2.0\r\nVia: " + via +
           ";branch=z9hG4bK-" + callId + "\r\n" + header + "From: <sip:pbx@127.0.0.1>;tag=n1\r\n"
           "To: <sip:alice19@127.0.0.1>\r\nCall-ID: " + callId + "@127.0.0.1\r\n"
           "CSeq: 1 NOTIFY\r\nMax-Forwards: 70\r\nEvent: " + event + "\r\nSubscription-State: terminated\r\n"
           "Content-Type: text/plain\r\nContent-Length: 12\r\n\r\nreboot=false";
  };
  // A check-sync notice (it makes the phone fetch its settings) is refused
  // unless the registrar sent it: no event, 403 to where the Via points.
  ASSERT_TRUE(sender.send(notifyWith("check-sync", std::string("forged-") + c.name)));
  // Where the Via leads the answer to the registrar's address, this socket cannot receive it. The
  // refusal then shows only in the missing event.
  if (c.answeredToSender) {
    EXPECT_TRUE(sender.receiveStarting("SIP/2.0 403", 5s)) << "the check-sync was not refused";
  }
  // Another notice is reported, marked as not the registrar's.
  ASSERT_TRUE(sender.send(notifyWith("x-resume", std::string("foreign-") + c.name)));
  auto notify = driver_->waitFor("onUnsolicitedNotify");
  ASSERT_TRUE(notify);
  EXPECT_EQ((*notify)["accId"], accId);
  EXPECT_EQ((*notify)["fromRegistrar"], false) << notify->dump();
  // The address is the one the datagram came from, this socket's own port, even in the cases whose
  // Via or extra header names the registrar's.
  EXPECT_EQ((*notify)["sourceAddress"], "127.0.0.1:" + std::to_string(sender.localPort()));
  // Notices are reported in order. Had the check-sync been let through, it would be the first
  // event found above, and this line would see its name.
  EXPECT_EQ(headerValue((*notify)["message"], "Event"), "x-resume") << "the check-sync was reported";
  EXPECT_EQ((*notify)["message"]["body"], "reboot=false");
  if (c.answeredToSender) {
    EXPECT_TRUE(sender.receiveStarting("SIP/2.0 200", 5s)) << "the NOTIFY was answered";
  }
}

// Whatever the Via says (the stack rewrites "received" only when the host
// differs and "rport" only when the port differs, so a sender on its own
// address and port keeps the registrar's), only the datagram's real sender
// counts, not a source header the sender wrote itself.
INSTANTIATE_TEST_SUITE_P(
    Senders, ForeignNotifyTest,
    ::testing::Values(ForeignNotify{"own_address", "SIP/2.0/UDP 127.0.0.1:SENDER"},
                      ForeignNotify{"claims_registrar_port", "SIP/2.0/UDP 127.0.0.1:REGISTRAR;rport"},
                      ForeignNotify{"claims_registrar_port_without_rport", "SIP/2.0/UDP 127.0.0.1:REGISTRAR", "", false},
                      ForeignNotify{"claims_registrar_received",
                                    "SIP/2.0/UDP 10.1.1.1:REGISTRAR;received=127.0.0.1;rport=REGISTRAR"},
                      ForeignNotify{"keeps_forged_received_and_rport",
                                    "SIP/2.0/UDP 127.0.0.1:SENDER;received=127.0.0.1;rport=REGISTRAR", "", false},
                      ForeignNotify{"writes_the_source_header", "SIP/2.0/UDP 127.0.0.1:SENDER",
                                    "X-Pjw-Received-From: stream 127.0.0.1:REGISTRAR"},
                      ForeignNotify{"writes_the_source_header_in_another_case", "SIP/2.0/UDP 127.0.0.1:SENDER",
                                    "x-PJW-received-from: stream 127.0.0.1:REGISTRAR"}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs the audio requests without real hardware: the device list must contain the null device,
// known tones must start and an unknown one must be refused with a log line.
TEST_F(WrapperFeaturesTest, DevicesIncludeTheNullDeviceAndTonesPlay) {
  driver_->send({{"what", "queryAudioDevices"}});
  auto list = driver_->waitFor("onListAudioDevices");
  ASSERT_TRUE(list);
  bool nullDevice = false;
  for (const Json& d : (*list)["devices"]) {
    // The types are checked and not the values, which differ from machine to machine. The key is
    // printed so that a failure names the field.
    for (const char* key : {"id", "caps", "inputCount", "outputCount"}) EXPECT_TRUE(d[key].is_number_integer()) << key;
    for (const char* key : {"name", "driver"}) EXPECT_TRUE(d[key].is_string()) << key;
    // Once a null device has been seen the flag stays true, whatever devices follow it in the
    // list.
    nullDevice = nullDevice || d["driver"] == "null";
  }
  EXPECT_TRUE(nullDevice) << list->dump();
  driver_->send({{"what", "setSoundDevice"}, {"capture", -99}, {"playback", -99}, {"noImmediateOpen", false}});
  driver_->send({{"what", "playTone"}, {"tone", "busy"}, {"country", "de"}});
  driver_->send({{"what", "playTone"}, {"tone", "knock"}, {"country", "us"}});
  std::this_thread::sleep_for(300ms);
  driver_->send({{"what", "stopTone"}, {"tone", "knock"}});
  driver_->send({{"what", "playTone"}, {"tone", "siren"}, {"country", "en"}});
  // Tones have no result event, so a refusal is looked for in the log. The first line that names
  // playTone must be about the unknown tone; a refusal of "busy" or "knock" would have come before
  // it and fail the check below.
  auto refused = driver_->waitFor("onLog", [](const Json& e) {
    return e["data"].get<std::string>().find("playTone") != std::string::npos;
  });
  ASSERT_TRUE(refused);
  EXPECT_NE((*refused)["data"].get<std::string>().find("unknown tone"), std::string::npos)
      << "only the unknown tone was refused: " << refused->dump();
  driver_->send({{"what", "disableSoundDevice"}});
  // Requests are served in order, so this reply also shows that the engine got past the tones and
  // the closing of the device.
  driver_->send({{"what", "queryAudioDevices"}});
  EXPECT_TRUE(driver_->waitFor("onListAudioDevices")) << "the engine still answers";
}

TEST_F(WrapperFeaturesTest, IpChangeReportsEveryStepAndRegistersAgain) {
  const int accId = registerUser("alice18");
  driver_->send({{"what", "ipChange"}, {"restartListener", false}});
  int lastOp = 0;
  // The steps are awaited one by one in this order. Each wait starts behind the event found
  // before, so a step reported too early would be passed over and missed here.
  for (int op : {1, 2, 3, 4, 7}) {
    auto step = driver_->waitFor("onIpChangeProgress", [op](const Json& e) { return e["op"] == op; });
    ASSERT_TRUE(step) << "op " << op;
    EXPECT_EQ((*step)["status"], 0);
    EXPECT_GT(op, lastOp);
    lastOp = op;
  }
  // Looked for after the last step, so the registration made at the start of the test cannot
  // satisfy it. "renew" true rules out a 200 that answers the removal of the old binding.
  auto again = driver_->waitFor("onRegState", [accId](const Json& e) {
    return e["accId"] == accId && e["code"] == 200 && e["renew"] == true;
  });
  EXPECT_TRUE(again) << "registered again after the change";
}

}  // namespace
