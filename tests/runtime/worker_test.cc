#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "runtime/async.h"
#include "runtime/clock.h"
#include "runtime/ports.h"
#include "worker_test_util.h"

namespace {

struct CapturedRecords {
  std::mutex mutex;
  std::vector<logging::LogRecord> records;
  void install(const std::shared_ptr<rt::Worker>& worker) {
    runOn(worker, [this] {
      logging::setWorkerRecordSink([this](const logging::LogRecord& r) {
        std::lock_guard lock(mutex);
        records.push_back(r);
      });
    });
  }
  size_t severeCount() {
    std::lock_guard lock(mutex);
    size_t n = 0;
    for (auto& r : records) n += r.level == logging::Level::SEVERE;
    return n;
  }
};

TEST(Worker, ExceptionInHandlerIsLoggedSevereAndWorkerGoesOn) {
  ScopedWorker w("w");
  CapturedRecords captured;
  captured.install(*w);
  std::atomic<int> handled{0};
  auto* port = runOn(*w, [&] {
    return new rt::ReceivePort([&](Json m) {
      handled++;
      if (m == "boom") throw std::runtime_error("handler failed");
    });
  });
  port->sendPort().send("boom");
  port->sendPort().send("fine");
  w.worker->post([] { throw 42; });  // not even a std::exception
  w.worker->post([&] { handled++; });
  ASSERT_TRUE(waitUntil([&] { return handled.load() == 3; }));
  ASSERT_TRUE(waitUntil([&] { return captured.severeCount() == 2; }));
  {
    std::lock_guard lock(captured.mutex);
    EXPECT_EQ(captured.records[0].error.value_or(""), "handler failed");
  }
  runOn(*w, [&] { delete port; });
}

TEST(Worker, CustomErrorHandlerReceivesTheError) {
  ScopedWorker w("w");
  std::atomic<bool> seen{false};
  runOn(*w, [&] {
    rt::Worker::current()->setUncaughtErrorHandler(
        [&](std::exception_ptr e) { seen = rt::describeError(e) == "bad"; });
  });
  w.worker->post([] { throw std::logic_error("bad"); });
  EXPECT_TRUE(waitUntil([&] { return seen.load(); }));
}

TEST(Worker, MicrotasksRunBeforeTheNextTurn) {
  ScopedWorker w("w");
  std::vector<std::string> order;
  std::atomic<bool> done{false};
  runOn(*w, [&] {
    auto* worker = rt::Worker::current();
    worker->post([&] { order.push_back("next job"); done = true; });
    worker->queueMicrotask([&, worker] {
      order.push_back("micro 1");
      worker->queueMicrotask([&] { order.push_back("micro 2"); });
    });
    order.push_back("job");
  });
  ASSERT_TRUE(waitUntil([&] { return done.load(); }));
  runOn(*w, [&] { EXPECT_EQ(order, (std::vector<std::string>{"job", "micro 1", "micro 2", "next job"})); });
}

TEST(Worker, CurrentIsTheWorkerOfTheThread) {
  ScopedWorker w("sip");
  EXPECT_EQ(rt::Worker::current(), nullptr);
  EXPECT_EQ(runOn(*w, [] { return rt::Worker::current()->name(); }), "sip");
}

TEST(Worker, ExitNoticeIsSentWhenTheWorkerEnds) {
  ScopedWorker watcher("watcher");
  std::atomic<bool> exited{false};
  auto* port = runOn(*watcher, [&] {
    return new rt::ReceivePort([&](Json m) { exited = m["exit"] == "child"; });
  });
  auto child = rt::Worker::spawn("child");
  child->addExitNotice(port->sendPort(), Json{{"exit", "child"}});
  child->stop();
  child->join();
  EXPECT_TRUE(waitUntil([&] { return exited.load(); }));
  runOn(*watcher, [&] { delete port; });
}

double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// A worker stays awake only briefly after a turn: idle, it costs no CPU.
TEST(Worker, IdleWorkerAfterAConversationUsesNoCpu) {
  ScopedWorker a("a"), b("b");
  std::atomic<int> answers{0};
  auto* bPort = runOn(*b, [&] { return new rt::ReceivePort([](Json m) { rt::SendPort(m["to"].get<uint64_t>()).send(m); }); });
  auto* aPort = runOn(*a, [&] { return new rt::ReceivePort([&](Json) { answers++; }); });
  for (int i = 0; i < 100; i++) bPort->sendPort().send(Json{{"to", aPort->sendPort().id()}});
  ASSERT_TRUE(waitUntil([&] { return answers.load() == 100; }));
  double aBefore = runOn(*a, threadCpuMs), bBefore = runOn(*b, threadCpuMs);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double aUsed = runOn(*a, threadCpuMs) - aBefore, bUsed = runOn(*b, threadCpuMs) - bBefore;
  // The two jobs above and one short watch each; a spinning worker would use ~1000 ms.
  EXPECT_LT(aUsed, 200.0);
  EXPECT_LT(bUsed, 200.0);
  runOn(*a, [&] { delete aPort; });
  runOn(*b, [&] { delete bPort; });
}

// Round trips one at a time, where the answer comes while the asker still
// watches its queue and, every few rounds, only after it went to sleep.
TEST(Worker, RoundTripsArriveWhetherTheAskerIsAwakeOrAsleep) {
  ScopedWorker a("a"), b("b");
  constexpr int kRounds = 3000;
  std::atomic<int> rounds{0};
  std::atomic<bool> inOrder{true};
  auto* bPort = runOn(*b, [&] {
    return new rt::ReceivePort([](Json m) {
      if (m["n"].get<int>() % 100 == 0) usleep(2000);  // longer than the awake watch
      rt::SendPort(m["to"].get<uint64_t>()).send(m);
    });
  });
  rt::SendPort toB = bPort->sendPort();
  rt::ReceivePort* aPort = nullptr;
  aPort = runOn(*a, [&] {
    return new rt::ReceivePort([&](Json m) {
      int n = m["n"].get<int>();
      if (n != rounds.load()) inOrder = false;
      if (++rounds < kRounds) toB.send(Json{{"n", n + 1}, {"to", aPort->sendPort().id()}});
    });
  });
  runOn(*a, [&] { toB.send(Json{{"n", 0}, {"to", aPort->sendPort().id()}}); });
  // 6,000 wake-ups: about 0.5 s here, past 10 s on two cores running six
  // tests; a lost wake-up stops the rounds for good.
  ASSERT_TRUE(waitUntil([&] { return rounds.load() == kRounds; }, std::chrono::seconds(60)));
  EXPECT_TRUE(inOrder);
  runOn(*a, [&] { delete aPort; });
  runOn(*b, [&] { delete bPort; });
}

// Senders on several threads, with pauses around the worker's watch of
// 25 us, so that posts land while it watches, as it stops watching and while
// it sleeps; each burst ends with nothing more posted, so a job left without
// a wake-up would never run. Every job runs, each sender's in its order.
TEST(Worker, PostsFromManyThreadsAroundTheWatchAreAllRunInOrder) {
  ScopedWorker w("w");
  constexpr int kSenders = 4, kBursts = 150, kJobs = 12;
  std::vector<int> next(kSenders, 0);  // touched on the worker only
  std::atomic<int> done{0};
  std::atomic<bool> inOrder{true};
  for (int burst = 0; burst < kBursts; ++burst) {
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s, burst] {
        for (int j = 0; j < kJobs; ++j) {
          int i = burst * kJobs + j;
          w.worker->post([&, s, i] {
            if (next[s] != i) inOrder = false;
            next[s] = i + 1;
            done++;
          });
          int pause = (i * 7 + s * 13) % 60;  // 0..59 us
          if (pause > 3) std::this_thread::sleep_for(std::chrono::microseconds(pause));
        }
      });
    }
    for (auto& t : senders) t.join();
    ASSERT_TRUE(waitUntil([&] { return done.load() == (burst + 1) * kSenders * kJobs; })) << "burst " << burst;
  }
  EXPECT_TRUE(inOrder);
}

class VirtualTime : public ::testing::Test {
 protected:
  void SetUp() override { rt::Clock::setInstance(clock); }
  void TearDown() override { rt::Clock::setInstance(std::make_shared<rt::SystemClock>()); }
  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
};

TEST_F(VirtualTime, OneHourTimerFiresAtOnceWhenTimeAdvances) {
  ScopedWorker w("w");
  std::atomic<bool> fired{false};
  auto start = std::chrono::steady_clock::now();
  auto begin = clock->now();
  rt::TimePoint firedAt;
  runOn(*w, [&] {
    rt::startTimer(std::chrono::hours(1), [&] {
      firedAt = rt::now();
      fired = true;
    });
  });
  clock->advance(std::chrono::minutes(59));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(fired.load());
  clock->advance(std::chrono::minutes(1));
  ASSERT_TRUE(waitUntil([&] { return fired.load(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  runOn(*w, [&] { EXPECT_EQ(firedAt - begin, std::chrono::hours(1)); });
}

TEST_F(VirtualTime, TimersFireInDueOrderAndCancelledOnesNever) {
  ScopedWorker w("w");
  std::vector<int> order;
  std::atomic<int> fired{0};
  runOn(*w, [&] {
    rt::startTimer(std::chrono::seconds(30), [&] { order.push_back(30); fired++; });
    rt::startTimer(std::chrono::seconds(10), [&] { order.push_back(10); fired++; });
    auto cancelled = rt::startTimer(std::chrono::seconds(20), [&] { order.push_back(20); fired++; });
    cancelled.cancel();
    EXPECT_FALSE(cancelled.isActive());
  });
  clock->advance(std::chrono::minutes(1));
  ASSERT_TRUE(waitUntil([&] { return fired.load() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  runOn(*w, [&] { EXPECT_EQ(order, (std::vector<int>{10, 30})); });
}

TEST_F(VirtualTime, PeriodicTimerTicksEveryInterval) {
  ScopedWorker w("w");
  std::atomic<int> ticks{0};
  rt::Timer timer = runOn(*w, [&] { return rt::startPeriodicTimer(std::chrono::milliseconds(500), [&] { ticks++; }); });
  clock->advance(std::chrono::milliseconds(2600));
  ASSERT_TRUE(waitUntil([&] { return ticks.load() == 5; }));
  runOn(*w, [&] { timer.cancel(); });
  clock->advance(std::chrono::seconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ticks.load(), 5);
}

TEST(RealTime, TimerFiresOnItsWorker) {
  ScopedWorker w("timed");
  std::atomic<bool> onWorker{false};
  runOn(*w, [&] {
    rt::startTimer(std::chrono::milliseconds(20), [&] {
      onWorker = rt::Worker::current() && rt::Worker::current()->name() == "timed";
    });
  });
  EXPECT_TRUE(waitUntil([&] { return onWorker.load(); }));
}

}  // namespace
