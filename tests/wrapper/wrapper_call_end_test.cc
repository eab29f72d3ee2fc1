// How calls end, as the engine reports it: the last status of every ended
// call says what happened on the wire or why the engine itself ended it,
// and the engine ends no call for lack of media.
#include "engine_fixture.h"
#include "sipp_scenarios.h"

namespace {

using namespace wrapper_test;
using namespace std::chrono_literals;

// The INVITE's CSeq number, for a final answer sent after another request
// (a CANCEL) was received.
const std::string kInviteCseq =
    "<action><ereg regexp=\"CSeq: ([0-9]+) INVITE\" search_in=\"msg\" assign_to=\"junk,cseq\"/></action>";

// A final answer to the INVITE after a CANCEL came in its transaction.
std::string inviteAnswerAfterCancel(const std::string& code) {
  // The last message received here is the CANCEL, whose CSeq names the CANCEL method, so the CSeq
  // line is rebuilt from the number stored as `cseq` when the INVITE came. Via, From, To and
  // Call-ID can be copied, since a CANCEL repeats those of the INVITE it cancels.
  return "<send><![CDATA[\nSIP/2.0 " + code +
         "\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]SIPpTag01[call_number]\n[last_Call-ID:]\n"
         "CSeq: [$cseq] INVITE\nContent-Length: 0\n\n]]></send>\n";
}

// Rings (or only says 100 Trying) until the caller cancels: 200 to the
// CANCEL, 487 to the INVITE, then its ACK.
std::string ringsUntilCancelled(const std::string& provisional) {
  // The order is that of the wire: the CANCEL gets its own 200 before the INVITE gets its 487, and
  // the scenario succeeds only once the ACK has come. The whole regexp match lands in `junk` and
  // only the number in `cseq`; sipp rejects a scenario with a variable that is set but never used,
  // hence the Reference at the end.
  return kHead + "<recv request=\"INVITE\">" + kInviteCseq + "</recv>\n" + answer(provisional) +
         "<recv request=\"CANCEL\"/>\n" + answer("200 OK") + inviteAnswerAfterCancel("487 Request Terminated") +
         "<recv request=\"ACK\"/>\n<Reference variables=\"junk\"/></scenario>\n";
}

// Answers the INVITE with 180, then with `code` (a refusal).
std::string refuses(const std::string& code) {
  // The ACK is a mandatory receive, so an exit code of 0 also shows that the engine acknowledged
  // the refusal.
  return kHead + "<recv request=\"INVITE\"/>\n" + answer("180 Ringing") + answer(code) +
         "<recv request=\"ACK\"/>\n</scenario>\n";
}

// Calls the user through the proxy, rings, and expects a refusal with one of
// `codes`, which it acknowledges.
std::string refusedCaller(const std::string& user, int proxyPort, int rtpPort, const std::vector<int>& codes) {
  // The ACK of a refusal belongs to the INVITE's transaction and has to carry the same request
  // URI, so this must stay equal to the one callerInvite() writes.
  const std::string target = "sip:" + user + "@127.0.0.1:" + std::to_string(proxyPort);
  std::string refusals;
  // sipp tries optional receives in turn up to the first mandatory one, so every code but the last
  // is optional. With {486, 487, 603} the first two are optional and 603 is mandatory; whichever
  // matches jumps to label 9, past the rest. An empty list would leave no refusal to wait for, and
  // the ACK would follow the 180 at once.
  for (std::size_t i = 0; i < codes.size(); ++i) {
    refusals += "<recv response=\"" + std::to_string(codes[i]) + "\"" + (i + 1 < codes.size() ? " optional=\"true\"" : "") +
                " next=\"9\"/>\n";
  }
  // The 180 is mandatory, so a test has to answer with 180 before it refuses the call. In the ACK,
  // Via and To are copied from the refusal, which brings the INVITE's branch and the callee's tag,
  // while From and the CSeq number are written out and must agree with the INVITE.
  return "<?xml version=\"1.0\"?><scenario name=\"uac\">\n" +
         callerInvite(user, proxyPort, rtpPort, "Bob", "bob") +
         "<recv response=\"100\" optional=\"true\"/>\n<recv response=\"180\"/>\n" + refusals +
         "<label id=\"9\"/>\n<send><![CDATA[\nACK " + target + " SIP/2.0\n[last_Via:]\n"
         "From: \"Bob\" <sip:bob@127.0.0.1>;tag=[pid]SIPpTag00[call_number]\nCall-ID: [call_id]\n"
         "[last_To:]\nCSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n</scenario>\n";
}

class WrapperCallEndTest : public WrapperEngineTest {
 protected:
  // Returns as soon as the engine has added the call, without waiting for it to ring or be
  // answered; -1 if no "callAdded" came, which also fails the test.
  int placeCall(int accId, const std::string& user, int port) {
    driver_->send({{"what", "newCall"}, {"target", "sip:" + user + "@127.0.0.1:" + std::to_string(port)},
                   {"hidden", false}, {"accId", accId}, {"headers", Json::object()}});
    auto added = driver_->waitFor("callAdded");
    EXPECT_TRUE(added);
    return added ? (*added)["callId"].get<int>() : -1;
  }

  // Empty when the state is not reported in time. The tests use state 3 for a ringing call, 5 for
  // an established one and 6 for an ended one.
  std::optional<Json> waitForState(int callId, int state, std::chrono::milliseconds timeout = 10s) {
    return driver_->waitFor("onCallState", [callId, state](const Json& e) {
      return e["callId"] == callId && e["state"] == state;
    }, timeout);
  }

  // Every state change of the call so far.
  std::vector<Json> statesOf(int callId) {
    driver_->drain();
    std::vector<Json> states;
    // Looks back over the recorded events instead of waiting for a new one, which lets a test show
    // that a state has not been reported up to now.
    for (std::size_t i = firstEvent_; i < driver_->events().size(); ++i) {
      const Json& e = driver_->events()[i];
      if (e["what"] == "onCallState" && e["callId"] == callId) states.push_back(e);
    }
    return states;
  }
};

TEST_F(WrapperCallEndTest, ACallCancelledWhileItRingsEndsWith487) {
  const int accId = registerUser("alice60");
  const int port = freePort();
  auto sipp = startSipp(peersDir_->path(), "uas_cancelled", ringsUntilCancelled("180 Ringing"), port);
  const int callId = placeCall(accId, "peer", port);
  // A CANCEL may only follow a provisional answer, so the hang-up waits for the ringing.
  ASSERT_TRUE(waitForState(callId, 3)) << "the call did not ring";
  hangup(callId);
  auto ended = waitForState(callId, 6);
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["lastStatus"]["code"], 487) << ended->dump();
  EXPECT_EQ((*ended)["lastStatus"]["reason"], "Request Terminated") << ended->dump();
  // A refusal by the peer fills "message" with its code and reason, as the next test checks; an
  // end asked for here leaves it null.
  EXPECT_EQ((*ended)["message"], nullptr) << "the end was our own";
  EXPECT_EQ(sipp->wait(10s), 0) << "the callee saw CANCEL, 487 and ACK";
}

TEST_F(WrapperCallEndTest, ARefusalCarriesThePeersCodeAndReasonPhrase) {
  const int accId = registerUser("alice61");
  struct Case {
    std::string answer;
    int code;
    std::string reason;
  };
  // Phrases that differ from the usual ones, such as "Not Today" for 603 or "No Such Extension"
  // for 404, show that the reason is taken from the wire and not from a table of codes.
  const std::vector<Case> cases = {{"603 Decline", 603, "Decline"},
                                   {"603 Not Today", 603, "Not Today"},
                                   {"486 Busy Here", 486, "Busy Here"},
                                   {"480 Temporarily Unavailable", 480, "Temporarily Unavailable"},
                                   {"404 No Such Extension", 404, "No Such Extension"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    const int port = freePort();
    auto sipp = startSipp(peersDir_->path(), "uas_refuses", refuses(c.answer), port);
    const int callId = placeCall(accId, "peer", port);
    auto ended = waitForState(callId, 6);
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended)["lastStatus"]["code"], c.code) << ended->dump();
    EXPECT_EQ((*ended)["lastStatus"]["reason"], c.reason) << ended->dump();
    ASSERT_TRUE((*ended)["message"].is_object()) << ended->dump();
    EXPECT_EQ((*ended)["message"]["code"], c.code);
    EXPECT_EQ((*ended)["message"]["reason"], c.reason);
    EXPECT_EQ(sipp->wait(10s), 0);
  }
}

TEST_F(WrapperCallEndTest, ACallDeclinedHereReportsTheAnswerSent) {
  const int accId = registerUser("alice62");
  ASSERT_GE(accId, 0);
  struct Case {
    int code;
    std::string reason;  // empty: none given
    std::string reported;
  };
  // Without a reason the code's standard phrase is reported, so 486 gives "Busy Here"; with one,
  // the same 486 gives "Do Not Disturb".
  const std::vector<Case> cases = {{486, "", "Busy Here"}, {603, "", "Decline"}, {486, "Do Not Disturb", "Do Not Disturb"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.reason);
    RtpSink rtp;
    // With a single code in the list its receive is mandatory, so sipp fails if any other refusal
    // reaches the caller.
    auto sipp = startSipp(peersDir_->path(), "uac_refused",
                          refusedCaller("alice62", kamailio_->port(), rtp.port(), {c.code}), freePort(),
                          "127.0.0.1:" + std::to_string(kamailio_->port()));
    auto incoming = driver_->waitFor("onIncomingCall");
    ASSERT_TRUE(incoming);
    const int callId = (*incoming)["callId"];
    driver_->send({{"what", "answer"}, {"callId", callId}, {"code", 180}});
    ASSERT_TRUE(waitForState(callId, 3));
    Json request = {{"what", "hangupCall"}, {"callId", callId}, {"code", c.code}};
    // The key is left out altogether when the case has no reason, so that the engine picks the
    // phrase.
    if (!c.reason.empty()) request["reason"] = c.reason;
    driver_->send(request);
    auto ended = waitForState(callId, 6);
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended)["lastStatus"]["code"], c.code) << ended->dump();
    EXPECT_EQ((*ended)["lastStatus"]["reason"], c.reported) << ended->dump();
    EXPECT_EQ(sipp->wait(10s), 0) << "the caller got the refusal";
  }
}

TEST_F(WrapperCallEndTest, CallsEndedByTheEngineShuttingDownSaySo) {
  const int accId = registerUser("alice63");
  RtpSink rtp;
  const int port = freePort();
  // The variable hides the function callee() from its own initializer on, so the scenario builder
  // needs its qualified name.
  auto callee = startSipp(peersDir_->path(), "uas_shutdown", wrapper_test::callee(rtp.port()), port);
  const int connected = dial(accId, port);
  ASSERT_GE(connected, 0);
  // Any of three refusals will do on the wire, since this test fixes what the engine reports and
  // not the code the caller gets.
  auto caller = startSipp(peersDir_->path(), "uac_ringing", refusedCaller("alice63", kamailio_->port(), rtp.port(), {486, 487, 603}),
                          freePort(), "127.0.0.1:" + std::to_string(kamailio_->port()));
  auto incoming = driver_->waitFor("onIncomingCall");
  ASSERT_TRUE(incoming);
  const int ringing = (*incoming)["callId"];
  driver_->send({{"what", "answer"}, {"callId", ringing}, {"code", 180}});
  ASSERT_TRUE(waitForState(ringing, 3));

  // Both calls are still open here, one established and one ringing, and their ends must be
  // reported although the engine is going down.
  driver_->send({{"what", "destroy"}});
  for (int callId : {connected, ringing}) {
    SCOPED_TRACE(callId);
    auto ended = waitForState(callId, 6);
    ASSERT_TRUE(ended) << "no end reported";
    // This status is the engine's own account of the end: the ringing caller's scenario accepts
    // 486, 487 or 603, but no 503.
    EXPECT_EQ((*ended)["lastStatus"]["code"], 503) << ended->dump();
    EXPECT_EQ((*ended)["lastStatus"]["reason"], "SIP engine shut down") << ended->dump();
  }
  EXPECT_EQ(callee->wait(10s), 0) << "the callee got its BYE";
  EXPECT_EQ(caller->wait(10s), 0) << "the caller got its refusal";
}

TEST_F(WrapperCallEndTest, TheUserDialsWhileAnotherCallRings) {
  const int accId = registerUser("alice65");
  RtpSink rtp;
  // Rings for ever: never answered here, refused when the engine goes.
  auto caller = startSipp(peersDir_->path(), "uac_ringing", refusedCaller("alice65", kamailio_->port(), rtp.port(), {486, 487, 603}),
                          freePort(), "127.0.0.1:" + std::to_string(kamailio_->port()));
  auto incoming = driver_->waitFor("onIncomingCall");
  ASSERT_TRUE(incoming);
  const int ringing = (*incoming)["callId"];
  driver_->send({{"what", "answer"}, {"callId", ringing}, {"code", 180}});
  ASSERT_TRUE(waitForState(ringing, 3));

  const int port = freePort();
  auto callee = startSipp(peersDir_->path(), "uas_second", wrapper_test::callee(rtp.port()), port);
  // Sent directly and not through placeCall(), which returns only the id, because the "status" of
  // the "callAdded" event is checked too.
  driver_->send({{"what", "newCall"}, {"target", "sip:peer@127.0.0.1:" + std::to_string(port)},
                 {"hidden", false}, {"accId", accId}, {"headers", Json::object()}});
  auto added = driver_->waitFor("callAdded");
  ASSERT_TRUE(added);
  ASSERT_EQ((*added)["status"], 0) << added->dump();
  const int dialled = (*added)["callId"];
  EXPECT_TRUE(waitForState(dialled, 5)) << "the second call was not established";
  // The list holds at least the ringing state awaited above, so the loop does check something. It
  // runs once the second call is established, when dialling has had its chance to disturb the
  // first.
  for (const Json& e : statesOf(ringing)) EXPECT_NE(e["state"], 6) << "the ringing call ended: " << e.dump();
  hangup(dialled);
  EXPECT_TRUE(waitForState(dialled, 6));
  EXPECT_EQ(callee->wait(10s), 0) << "the callee got its BYE";
  driver_->send({{"what", "hangupCall"}, {"callId", ringing}, {"code", 486}});
  EXPECT_TRUE(waitForState(ringing, 6));
  EXPECT_EQ(caller->wait(10s), 0) << "the caller got its refusal";
}

// Two things that take half a minute, watched at once: an INVITE that gets
// only 100 Trying fails when its transaction times out, and a call whose
// far end sends no RTP at all stays up past liblinphone's 30 s no-RTP limit.
TEST_F(WrapperCallEndTest, AnUnansweredInviteTimesOutWhileASilentCallStays) {
  const int accId = registerUser("alice64");
  RtpSink rtp;  // receives the engine's RTP and sends none
  const int silentPort = freePort();
  // Both peers have to last through a watch of about 35 s, which a sipp timeout of 60 s leaves
  // room for.
  auto silent = startSipp(peersDir_->path(), "uas_silent", callee(rtp.port()), silentPort, "", {"-timeout", "60s"});
  const int tryingPort = freePort();
  auto trying = startSipp(peersDir_->path(), "uas_trying", ringsUntilCancelled("100 Trying"), tryingPort, "",
                          {"-timeout", "60s"});
  const int silentCall = dial(accId, silentPort);
  ASSERT_GE(silentCall, 0);
  // Taken once the silent call is up and just before the INVITE goes out, so one clock serves
  // both: the INVITE's wait starts here, and the silent call is slightly older than the time
  // measured.
  const auto start = std::chrono::steady_clock::now();
  const int tryingCall = placeCall(accId, "peer", tryingPort);

  // Waits longer than the 36 s allowed below, so an end that comes a little late fails on its time
  // and not as a missing one.
  auto timedOut = waitForState(tryingCall, 6, 40s);
  ASSERT_TRUE(timedOut) << "an INVITE answered only by 100 Trying never ended";
  const auto after = std::chrono::steady_clock::now() - start;
  EXPECT_GE(after, 30s);
  EXPECT_LE(after, 36s);
  // No peer sends a 408: the callee says 100 and, once cancelled, 487. The timeout has to remain
  // the reported cause in spite of that later answer.
  EXPECT_EQ((*timedOut)["lastStatus"]["code"], 408) << timedOut->dump();
  EXPECT_EQ((*timedOut)["lastStatus"]["reason"], "Request Timeout") << timedOut->dump();
  EXPECT_EQ(trying->wait(10s), 0) << "the callee got the CANCEL";

  // The silent call has gone 30 s without RTP by now; liblinphone's own
  // limit would have ended it.
  std::this_thread::sleep_until(start + 35s);
  for (const Json& e : statesOf(silentCall)) EXPECT_NE(e["state"], 6) << "the silent call was ended: " << e.dump();
  // At the common 20 ms a packet, 35 s makes about 1,750 packets, and 1,000 stand for 20 s of
  // sending.
  EXPECT_GT(rtp.packets(), 1000) << "the engine kept sending";
  hangup(silentCall);
  EXPECT_TRUE(waitForState(silentCall, 6));
  EXPECT_EQ(silent->wait(10s), 0) << "the silent callee got its BYE";
}

}  // namespace
