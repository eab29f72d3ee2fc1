// Memory across rounds of simultaneous calls: 32 calls up at once and hung
// up, again and again, leave the engine where it was after the first
// rounds. sipp answers every call; their RTP goes to one sink.
#include <algorithm>
#include <iostream>

#include "engine_fixture.h"
#include "sipp_scenarios.h"

namespace {

using namespace wrapper_test;
using namespace std::chrono_literals;

// The engine's limit of calls at once (docs/wrapper.md).
constexpr int kCallsAtOnce = 32;
// The first rounds fill caches of the stack, the allocator and the thread
// library; the rounds after them must not add to what they left.
constexpr int kWarmUpRounds = 3;
constexpr int kMeasuredRounds = 9;

class WrapperCallMemoryTest : public WrapperEngineTest {
 protected:
  // The calls that have not reported the state among the events since the
  // round began.
  std::vector<int> callsNotIn(const std::vector<int>& callIds, int state, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      driver_->drain();
      std::vector<int> missing;
      for (int callId : callIds) {
        const bool reached = std::any_of(driver_->events().begin(), driver_->events().end(), [&](const Json& e) {
          return e["what"] == "onCallState" && e["callId"] == callId && e["state"] == state;
        });
        if (!reached) missing.push_back(callId);
      }
      if (missing.empty() || std::chrono::steady_clock::now() >= until) return missing;
      std::this_thread::sleep_for(50ms);
    }
  }

  // Dials the calls back to back, waits until all are up, hangs all up and
  // waits until they have ended and the stack's call threads are gone.
  void round(int accId, int port) {
    driver_->forgetEvents();
    firstEvent_ = 0;
    for (int i = 0; i < kCallsAtOnce; ++i) {
      driver_->send({{"what", "newCall"}, {"target", "sip:peer@127.0.0.1:" + std::to_string(port)},
                     {"hidden", false}, {"accId", accId}, {"headers", Json::object()}});
    }
    std::vector<int> placed;
    for (int i = 0; i < kCallsAtOnce; ++i) {
      auto added = driver_->waitFor("callAdded", {}, 20s);
      ASSERT_TRUE(added) << "call " << i << " was not answered by callAdded";
      ASSERT_EQ((*added)["status"], 0) << added->dump();
      placed.push_back((*added)["callId"]);
    }
    ASSERT_EQ(callsNotIn(placed, 5, 30s), std::vector<int>{}) << "calls not confirmed";
    for (int callId : placed) hangup(callId);
    ASSERT_EQ(callsNotIn(placed, 6, 30s), std::vector<int>{}) << "calls that did not end";
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (threadCount() > threadsBetweenRounds_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    // The stack releases a call a turn after it ended.
    std::this_thread::sleep_for(300ms);
    driver_->forgetEvents();
  }

  int threadsBetweenRounds_ = 0;
};

TEST_F(WrapperCallMemoryTest, RoundsOfSimultaneousCallsDoNotKeepGrowing) {
  const int accId = registerUser("alice91");
  const int port = freePort();
  RtpSink rtp;
  constexpr int kRounds = kWarmUpRounds + kMeasuredRounds;
  auto callee = startSipp(peersDir_->path(), "uas_many", wrapper_test::callee(rtp.port()), port, "",
                          {"-m", std::to_string(kCallsAtOnce * kRounds), "-l", std::to_string(2 * kCallsAtOnce),
                           "-timeout", "110s"});
  threadsBetweenRounds_ = threadCount();
  std::vector<long> residentAfter;
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    round(accId, port);
    if (HasFatalFailure()) return;
    residentAfter.push_back(residentKb());
  }
  std::string figures;
  for (long kb : residentAfter) figures += std::to_string(kb / 1024.0).substr(0, 5) + " ";
  std::cout << "resident MB after each round of " << kCallsAtOnce << " calls: " << figures << "\n";
  // Each ended call left about 45 KB for half a minute (its INVITE
  // transaction) and its call log for good: 1.5 MB a round, 13 MB over the
  // measured rounds. What the allocator and the stack's caches still move
  // stays far below the bound.
  const long growthKb = residentAfter.back() - residentAfter[kWarmUpRounds - 1];
  EXPECT_LT(growthKb, 6 * 1024) << "resident MB after each round: " << figures;
}

}  // namespace
