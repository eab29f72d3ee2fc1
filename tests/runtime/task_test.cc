#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/async.h"
#include "runtime/ports.h"
#include "worker_test_util.h"

namespace {

rt::Task<int> addLater(rt::Task<int> a, int b) {
  int value = co_await a;
  co_return value + b;
}

TEST(Task, AwaitsACompleterAndChainsResults) {
  ScopedWorker w("w");
  int result = awaitOn(*w, [] {
    rt::Completer<int> completer;
    auto task = addLater(completer.task(), 2);
    EXPECT_FALSE(task.isDone());
    rt::Worker::current()->post([completer] { completer.complete(40); });
    return task;
  });
  EXPECT_EQ(result, 42);
}

TEST(Task, ManyAwaitersOfOneTask) {
  ScopedWorker w("w");
  int sum = awaitOn(*w, []() -> rt::Task<int> {
    rt::Completer<int> completer;
    auto a = addLater(completer.task(), 1);
    auto b = addLater(completer.task(), 2);
    completer.complete(10);
    co_return co_await a + co_await b;
  });
  EXPECT_EQ(sum, 23);
}

// Counts the copies made of it; moves are free.
struct Counted {
  explicit Counted(std::shared_ptr<int> copies) : copies(std::move(copies)) {}
  Counted(const Counted& other) : copies(other.copies) { ++*copies; }
  Counted(Counted&&) noexcept = default;
  Counted& operator=(const Counted& other) {
    copies = other.copies;
    ++*copies;
    return *this;
  }
  Counted& operator=(Counted&&) noexcept = default;
  std::shared_ptr<int> copies;
};

rt::Task<Counted> countedLater(std::shared_ptr<int> copies) {
  co_await rt::delay(rt::Duration(1));
  co_return Counted(std::move(copies));
}

TEST(Task, TheOnlyAwaiterTakesTheResultWithoutACopy) {
  ScopedWorker w("w");
  auto copies = std::make_shared<int>(0);
  int seen = awaitOn(*w, [copies]() -> rt::Task<int> {
    // Awaited once done and before, and handed on through a chain of tasks.
    auto done = rt::Task<Counted>::fromValue(Counted(copies));
    Counted a = co_await done;
    auto pending = countedLater(copies);
    Counted b = co_await pending;
    auto chained = [](std::shared_ptr<int> c) -> rt::Task<Counted> {
      auto inner = countedLater(std::move(c));
      co_return co_await inner;
    };
    auto outer = chained(copies);
    Counted c = co_await outer;
    co_return *a.copies + *b.copies + *c.copies;
  });
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(*copies, 0);
}

TEST(Task, SharedResultsAreCopiedAndATakenOneIsNotReadAgain) {
  ScopedWorker w("w");
  auto copies = std::make_shared<int>(0);
  bool bothHaveIt = awaitOn(*w, [copies]() -> rt::Task<bool> {
    rt::Completer<Counted> completer;
    auto first = completer.task();
    auto second = first;  // two holders: neither may take it from the other
    completer.complete(Counted(copies));
    Counted a = co_await first;
    Counted b = co_await second;
    co_return a.copies == copies && b.copies == copies;
  });
  EXPECT_TRUE(bothHaveIt);
  EXPECT_EQ(*copies, 2);
  // A task awaited a second time after its only awaiter took the result
  // says so instead of handing out an emptied value.
  EXPECT_THROW(awaitOn(*w, [copies]() -> rt::Task<int> {
                 auto pending = countedLater(copies);
                 (void)co_await pending;
                 (void)co_await pending;
                 co_return 0;
               }),
               std::logic_error);
}

rt::Task<void> failing() {
  co_await rt::delay(rt::Duration(1));
  throw std::runtime_error("it failed");
}

TEST(Task, ErrorsReachTheAwaiter) {
  ScopedWorker w("w");
  std::string caught = awaitOn(*w, []() -> rt::Task<std::string> {
    try {
      co_await failing();
    } catch (const std::exception& e) {
      co_return e.what();
    }
    co_return "no error";
  });
  EXPECT_EQ(caught, "it failed");
}

TEST(Task, UnobservedErrorIsReportedAsUncaught) {
  ScopedWorker w("w");
  std::atomic<bool> reported{false};
  runOn(*w, [&] {
    rt::Worker::current()->setUncaughtErrorHandler([&](std::exception_ptr e) {
      reported = rt::describeError(e) == "it failed";
    });
    (void)failing();  // dropped at once, fails later
  });
  EXPECT_TRUE(waitUntil([&] { return reported.load(); }));
}

TEST(Task, RunBlockingResumesOnTheCallingWorker) {
  ScopedWorker w("owner");
  auto [sameWorker, otherThread] = awaitOn(*w, []() -> rt::Task<std::pair<bool, bool>> {
    auto ownerThread = std::this_thread::get_id();
    auto workThread = co_await rt::runBlocking([] { return std::this_thread::get_id(); });
    bool same = rt::Worker::current() && rt::Worker::current()->name() == "owner" &&
                std::this_thread::get_id() == ownerThread;
    co_return std::make_pair(same, workThread != ownerThread);
  });
  EXPECT_TRUE(sameWorker);
  EXPECT_TRUE(otherThread);
}

TEST(Task, RunBlockingPassesErrorsBack) {
  ScopedWorker w("w");
  EXPECT_THROW(awaitOn(*w, [] { return rt::runBlocking([]() -> int { throw std::runtime_error("io"); }); }),
               std::runtime_error);
}

// A value whose last owner records the thread that freed it.
struct FreedOn {
  explicit FreedOn(std::shared_ptr<std::promise<std::thread::id>> promise) : freed(std::move(promise)) {}
  FreedOn(const FreedOn&) = delete;
  FreedOn& operator=(const FreedOn&) = delete;
  ~FreedOn() { freed->set_value(std::this_thread::get_id()); }
  std::shared_ptr<std::promise<std::thread::id>> freed;
};

TEST(Task, ReleaseOffWorkerFreesOnAThreadOfItsOwnOnAWorkerAndAtOnceElsewhere) {
  ScopedWorker w("owner");
  auto onWorker = std::make_shared<std::promise<std::thread::id>>();
  const auto workerThread = runOn(*w, [onWorker] {
    rt::releaseOffWorker(std::make_shared<FreedOn>(onWorker));
    return std::this_thread::get_id();
  });
  auto freed = onWorker->get_future();
  ASSERT_EQ(freed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(freed.get(), workerThread);

  auto elsewhere = std::make_shared<std::promise<std::thread::id>>();
  rt::releaseOffWorker(std::make_shared<FreedOn>(elsewhere));
  auto freedHere = elsewhere->get_future();
  ASSERT_EQ(freedHere.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(freedHere.get(), std::this_thread::get_id());
}

TEST(Task, TimeoutFailsASlowTaskAndPassesAFastOne) {
  ScopedWorker w("w");
  EXPECT_THROW(awaitOn(*w, [] { return rt::withTimeout(rt::Completer<int>().task(), rt::Duration(20)); }),
               rt::TimeoutError);
  EXPECT_EQ(awaitOn(*w, [] { return rt::withTimeout(rt::Task<int>::fromValue(7), rt::Duration(1000)); }), 7);
}

// Awaits a reply on a port of its own, the way workers ask each other.
rt::Task<Json> askWithTimeout(rt::SendPort server, Json question, rt::Duration limit) {
  rt::Completer<Json> reply;
  rt::ReceivePort replyPort([reply](Json answer) { reply.complete(std::move(answer)); });
  question["replyTo"] = replyPort.sendPort().id();
  server.send(std::move(question));
  co_return co_await rt::withTimeout(reply.task(), limit);
}

TEST(Task, AwaitsAPortReplyFromAnotherWorker) {
  ScopedWorker client("client"), server("server");
  auto* serverPort = runOn(*server, [] {
    return new rt::ReceivePort([](Json m) {
      if (m["q"] == "silent") return;
      rt::SendPort(m["replyTo"].get<std::uint64_t>()).send(Json{{"a", m["q"].get<int>() * 2}});
    });
  });
  rt::SendPort to = serverPort->sendPort();
  Json answer = awaitOn(*client, [to] { return askWithTimeout(to, Json{{"q", 21}}, rt::Duration(2000)); });
  EXPECT_EQ(answer["a"], 42);
  EXPECT_THROW(awaitOn(*client, [to] { return askWithTimeout(to, Json{{"q", "silent"}}, rt::Duration(30)); }),
               rt::TimeoutError);
  runOn(*server, [&] { delete serverPort; });
}

TEST(AsyncMutex, GrantsInRequestOrderAndReleasesOnError) {
  ScopedWorker w("w");
  auto order = awaitOn(*w, []() -> rt::Task<std::vector<int>> {
    auto mutex = std::make_shared<rt::AsyncMutex>();
    auto log = std::make_shared<std::vector<int>>();
    std::vector<rt::Task<void>> tasks;
    for (int i = 0; i < 5; i++) {
      tasks.push_back(mutex->synchronized([mutex, log, i]() -> rt::Task<void> {
        log->push_back(i);
        co_await rt::delay(rt::Duration(5 - i));  // later ones would finish first without the lock
        log->push_back(i);
        if (i == 2) throw std::runtime_error("holder failed");
      }));
    }
    for (auto& t : tasks) {
      try {
        co_await t;
      } catch (const std::exception&) {
      }
    }
    EXPECT_FALSE(mutex->isLocked());
    co_return *log;
  });
  EXPECT_EQ(order, (std::vector<int>{0, 0, 1, 1, 2, 2, 3, 3, 4, 4}));
}

TEST(SequentialTaskQueue, RunsOneAfterTheOther) {
  ScopedWorker w("w");
  auto result = awaitOn(*w, []() -> rt::Task<std::vector<std::string>> {
    rt::SequentialTaskQueue queue;
    auto log = std::make_shared<std::vector<std::string>>();
    auto slow = queue.add([log]() -> rt::Task<int> {
      co_await rt::delay(rt::Duration(20));
      log->push_back("slow");
      co_return 1;
    });
    auto fast = queue.add([log]() -> rt::Task<int> {
      log->push_back("fast");
      co_return 2;
    });
    int sum = co_await slow + co_await fast;
    EXPECT_EQ(sum, 3);
    co_return *log;
  });
  EXPECT_EQ(result, (std::vector<std::string>{"slow", "fast"}));
}

TEST(AsyncMutex, LongQueueOfWaitersDoesNotExhaustTheStack) {
  ScopedWorker w("w");
  int count = awaitOn(*w, []() -> rt::Task<int> {
    rt::AsyncMutex mutex;
    auto counter = std::make_shared<int>(0);
    std::vector<rt::Task<void>> tasks;
    for (int i = 0; i < 100000; i++) {
      tasks.push_back(mutex.synchronized([counter]() -> rt::Task<void> {
        ++*counter;
        co_return;
      }));
    }
    for (auto& t : tasks) co_await t;
    co_return *counter;
  });
  EXPECT_EQ(count, 100000);
}

}  // namespace
