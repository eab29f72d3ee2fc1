// Placing calls: a second call while the first still rings, many calls
// dialled at once up to the engine's limit, the provisional answer reported
// as the far end sent it, and a host that exits with a call up.
#include <algorithm>
#include <fstream>
#include <iterator>

#include "engine_fixture.h"
#include "raw_sip.h"
#include "sipp_scenarios.h"

namespace {

using namespace wrapper_test;
using namespace std::chrono_literals;

// The engine's limit of calls at once (docs/wrapper.md).
constexpr int kMaxCalls = 32;

// Rings every call (180) until the caller cancels it: 200 to the CANCEL,
// 487 to the INVITE, then its ACK.
std::string ringsUntilCancelled() {
  return kHead +
         "<recv request=\"INVITE\"><action><ereg regexp=\"CSeq: ([0-9]+) INVITE\" search_in=\"msg\" "
         "assign_to=\"junk,cseq\"/></action></recv>\n" +
         answer("180 Ringing") + "<recv request=\"CANCEL\"/>\n" + answer("200 OK") +
         "<send><![CDATA[\nSIP/2.0 487 Request Terminated\n[last_Via:]\n[last_From:]\n"
         "[last_To:];tag=[pid]SIPpTag01[call_number]\n[last_Call-ID:]\nCSeq: [$cseq] INVITE\n"
         "Content-Length: 0\n\n]]></send>\n<recv request=\"ACK\"/>\n<Reference variables=\"junk\"/></scenario>\n";
}

// Early media: 183 Session Progress with SDP, then 200; ends at the BYE.
std::string earlyMediaCallee(int rtpPort) {
  // A provisional answer is sent once (sipp would repeat it until a message came).
  std::string progress = answer("183 Session Progress", sdp(rtpPort, "sendrecv"));
  progress.erase(progress.find(" retrans=\"500\""), 14);
  return kHead + "<recv request=\"INVITE\" rrs=\"true\"/>\n" + progress +
         "<pause milliseconds=\"500\"/>\n" + answer("200 OK", sdp(rtpPort, "sendrecv")) +
         "<recv request=\"ACK\"/>\n<recv request=\"BYE\"/>\n" + okInDialog() + "</scenario>\n";
}

class WrapperCallSetupTest : public WrapperEngineTest {
 protected:
  void placeCall(int accId, int port) {
    driver_->send({{"what", "newCall"}, {"target", "sip:peer@127.0.0.1:" + std::to_string(port)},
                   {"hidden", false}, {"accId", accId}, {"headers", Json::object()}});
  }

  std::optional<Json> waitForState(int callId, int state, std::chrono::milliseconds timeout = 10s) {
    return driver_->waitFor("onCallState", [callId, state](const Json& e) {
      return e["callId"] == callId && e["state"] == state;
    }, timeout);
  }

  // Every event of a kind since the test began.
  std::vector<Json> eventsOf(const std::string& what) {
    driver_->drain();
    std::vector<Json> found;
    for (std::size_t i = firstEvent_; i < driver_->events().size(); ++i) {
      if (driver_->events()[i]["what"] == what) found.push_back(driver_->events()[i]);
    }
    return found;
  }

  // Waits until every call has reported the state (in any order, also
  // before the wait began); the calls that have not.
  std::vector<int> callsNotIn(const std::vector<int>& callIds, int state, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::vector<int> missing;
      const std::vector<Json> states = eventsOf("onCallState");
      for (int callId : callIds) {
        const bool reached = std::any_of(states.begin(), states.end(), [&](const Json& e) {
          return e["callId"] == callId && e["state"] == state;
        });
        if (!reached) missing.push_back(callId);
      }
      if (missing.empty() || std::chrono::steady_clock::now() >= until) return missing;
      std::this_thread::sleep_for(50ms);
    }
  }

  // The stack warned of nothing a call's parameters could have avoided.
  void expectNoMisuseWarning() {
    for (const Json& e : eventsOf("onLog")) {
      EXPECT_EQ(e.value("data", "").find("mis-use"), std::string::npos) << e.dump();
    }
  }
};

TEST_F(WrapperCallSetupTest, ASecondCallWhileTheFirstStillRingsIsEstablished) {
  const int accId = registerUser("alice81");
  const int ringingPort = freePort();
  auto ringing = startSipp(peersDir_->path(), "uas_rings", ringsUntilCancelled(), ringingPort);
  const int calleePort = freePort();
  RtpSink rtp;
  auto callee = startSipp(peersDir_->path(), "uas_answers", wrapper_test::callee(rtp.port()), calleePort);

  placeCall(accId, ringingPort);
  auto first = driver_->waitFor("callAdded");
  ASSERT_TRUE(first);
  ASSERT_EQ((*first)["status"], 0) << first->dump();
  const int ringingCall = (*first)["callId"];
  auto early = waitForState(ringingCall, 3);
  ASSERT_TRUE(early) << "the first call does not ring";
  EXPECT_EQ((*early)["lastStatus"]["code"], 180) << early->dump();
  EXPECT_EQ((*early)["lastStatus"]["reason"], "Ringing") << early->dump();

  placeCall(accId, calleePort);
  auto second = driver_->waitFor("callAdded");
  ASSERT_TRUE(second);
  ASSERT_EQ((*second)["status"], 0) << "no second call while the first rings: " << second->dump();
  const int answeredCall = (*second)["callId"];
  EXPECT_TRUE(waitForState(answeredCall, 5)) << "the second call was not established";
  expectNoMisuseWarning();

  hangup(answeredCall);
  EXPECT_TRUE(waitForState(answeredCall, 6));
  EXPECT_EQ(callee->wait(10s), 0) << "the callee got its BYE";
  hangup(ringingCall);
  auto cancelled = waitForState(ringingCall, 6);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ((*cancelled)["lastStatus"]["code"], 487) << cancelled->dump();
  EXPECT_EQ(ringing->wait(10s), 0) << "the ringing callee got its CANCEL";
}

// Calls dialled back to back are all placed, up to the engine's limit; the
// next one is refused with a reason that names it.
TEST_F(WrapperCallSetupTest, CallsDialledBackToBackAreAllPlacedUpToTheLimit) {
  const int accId = registerUser("alice82");
  const int port = freePort();
  auto ringing = startSipp(peersDir_->path(), "uas_rings_many", ringsUntilCancelled(), port, "",
                           {"-m", std::to_string(kMaxCalls), "-timeout", "90s"});
  for (int i = 0; i <= kMaxCalls; ++i) placeCall(accId, port);
  std::vector<int> placed;
  for (int i = 0; i <= kMaxCalls; ++i) {
    auto added = driver_->waitFor("callAdded", {}, 20s);
    ASSERT_TRUE(added) << "call " << i << " was not answered by callAdded";
    if (i < kMaxCalls) {
      EXPECT_EQ((*added)["status"], 0) << "call " << i << ": " << added->dump();
      placed.push_back((*added)["callId"]);
    } else {
      EXPECT_NE((*added)["status"], 0) << "a call beyond the limit was placed: " << added->dump();
      EXPECT_EQ((*added)["callId"], -1);
      EXPECT_NE((*added)["state_text"].get<std::string>().find("at most " + std::to_string(kMaxCalls)),
                std::string::npos)
          << added->dump();
    }
  }
  EXPECT_EQ(callsNotIn(placed, 3, 30s), std::vector<int>{}) << "calls that never rang at the far end";
  expectNoMisuseWarning();
  for (int callId : placed) hangup(callId);
  EXPECT_EQ(callsNotIn(placed, 6, 30s), std::vector<int>{}) << "calls that did not end";
  for (const Json& e : eventsOf("onCallState")) {
    if (e["state"] == 6) {
      EXPECT_EQ(e["lastStatus"]["code"], 487) << e.dump();
    }
  }
  EXPECT_EQ(ringing->wait(20s), 0) << "the callee did not see every call cancelled";
}

TEST_F(WrapperCallSetupTest, EarlyMediaIsReportedWithTheProvisionalAnswerThatCame) {
  const int accId = registerUser("alice83");
  const int port = freePort();
  RtpSink rtp;
  auto callee = startSipp(peersDir_->path(), "uas_early_media", earlyMediaCallee(rtp.port()), port);
  placeCall(accId, port);
  auto added = driver_->waitFor("callAdded");
  ASSERT_TRUE(added);
  const int callId = (*added)["callId"];
  auto early = waitForState(callId, 3);
  ASSERT_TRUE(early) << "no early state";
  EXPECT_EQ((*early)["lastStatus"]["code"], 183) << early->dump();
  EXPECT_EQ((*early)["lastStatus"]["reason"], "Session Progress") << early->dump();
  EXPECT_EQ((*early)["message"]["code"], 183) << early->dump();
  EXPECT_TRUE(waitForState(callId, 5)) << "the call was not established";
  for (const Json& e : eventsOf("onCallState")) {
    if (e["callId"] == callId) {
      EXPECT_NE(e["lastStatus"]["code"], 180) << "no 180 was sent: " << e.dump();
    }
  }
  hangup(callId);
  EXPECT_TRUE(waitForState(callId, 6));
  EXPECT_EQ(callee->wait(10s), 0);
}

// The ACK of a 200 comes, once, without a stall: seen on the wire by a UAS
// behind the registrar that answers at once (two relays by kamailio
// included). How soon (it leaves as soon as the 200 is read, before the
// stack sets up the call's audio) is a figure of bench/wrapper.
TEST_F(WrapperCallSetupTest, TheAckFollowsThe200AtOnceAndOnlyOnce) {
  const int accId = registerUser("alice84");
  // The call goes through the registrar, which relays the answers back.
  RawSipSocket uas(RawSipSocket::Transport::Udp, kamailio_->port());
  ASSERT_TRUE(uas.connected());
  RtpSink rtp;
  std::vector<double> delays;
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE("call " + std::to_string(i));
    placeCall(accId, uas.localPort());
    auto added = driver_->waitFor("callAdded");
    ASSERT_TRUE(added);
    const int callId = (*added)["callId"];
    auto invite = uas.receiveStarting("INVITE", 5s);
    ASSERT_TRUE(invite) << "no INVITE";
    const std::string tag = ";tag=ackuas" + std::to_string(i);
    const std::string ok = okFromUas(*invite, tag, uas.localPort(), sdp(rtp.port(), "sendrecv"));
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(uas.send(ok));
    auto ack = uas.receiveStarting("ACK", 5s);
    ASSERT_TRUE(ack) << "no ACK";
    delays.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
    EXPECT_EQ(ack->substr(ack->find("\r\n\r\n") + 4), "") << "the ACK carries a body: " << *ack;
    EXPECT_TRUE(waitForState(callId, 5)) << "not confirmed";
    hangup(callId);
    auto bye = uas.receiveStarting("BYE", 5s);
    ASSERT_TRUE(bye) << "no BYE";
    ASSERT_TRUE(uas.send(okFromUas(*bye, "", uas.localPort(), "")));
    EXPECT_TRUE(waitForState(callId, 6));
    // One ACK only: a second one would come within the wait.
    EXPECT_FALSE(uas.receiveStarting("ACK", 200ms)) << "the ACK was sent twice";
  }
  std::vector<double> sorted = delays;
  std::sort(sorted.begin(), sorted.end());
  std::string all;
  for (double d : delays) all += std::to_string(d) + " ";
  std::cout << "200 -> ACK in ms: " << all << "\n";
  EXPECT_LE(sorted[sorted.size() / 2], 500.0) << "200 -> ACK in ms (two relays included): " << all;
}

// The host's process ends with a call up and without "destroy": it ends
// with its own status, and the far end gets a BYE.
// Without a desktop session (no XDG_RUNTIME_DIR) it leaves nothing of the
// sound server's client behind either, in the temporary folder or the
// configuration folder.
TEST_F(WrapperCallSetupTest, AHostThatExitsWithACallUpEndsCleanly) {
  RtpSink rtp;
  // The host's own temporary and configuration folders (this process's
  // engine has its own).
  TempDir tmp;
  TempDir config;
  const char* oldTmp = std::getenv("TMPDIR");
  const std::string keptTmp = oldTmp ? oldTmp : "";
  const char* oldRuntime = std::getenv("XDG_RUNTIME_DIR");
  const std::string keptRuntime = oldRuntime ? oldRuntime : "";
  const std::string keptConfig = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
  setenv("TMPDIR", tmp.path().c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  unsetenv("XDG_RUNTIME_DIR");
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const int port = freePort();
    auto sipp = startSipp(peersDir_->path(), "uas_host_exits" + std::to_string(run), wrapper_test::callee(rtp.port()), port);
    const std::filesystem::path log = peersDir_->path() / ("exit_child" + std::to_string(run) + ".log");
    PeerProcess child({std::string(std::getenv("SOFTPHONE_BINARY_DIR")) + "/bin/wrapper_exit_child", libraryPath(),
                       std::to_string(kamailio_->port()), std::to_string(port)},
                      log);
    const int status = child.wait(30s);
    std::ifstream in(log);
    const std::string output(std::istreambuf_iterator<char>(in), {});
    ASSERT_NE(output.find("in call"), std::string::npos) << "the host never had its call (status " << status << ")";
    EXPECT_EQ(status, 0) << "the host did not end with its own status: " << output;
    EXPECT_EQ(sipp->wait(10s), 0) << "the far end got no BYE";
    for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
      ADD_FAILURE() << "left in the temporary folder: " << entry.path();
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(config.path())) {
      ADD_FAILURE() << "left in the configuration folder: " << entry.path();
    }
  }
  if (oldTmp) setenv("TMPDIR", keptTmp.c_str(), 1);
  else unsetenv("TMPDIR");
  if (oldRuntime) setenv("XDG_RUNTIME_DIR", keptRuntime.c_str(), 1);
  if (keptConfig.empty()) unsetenv("XDG_CONFIG_HOME");
  else setenv("XDG_CONFIG_HOME", keptConfig.c_str(), 1);
}

}  // namespace
