#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "runtime/async.h"
#include "runtime/clock.h"
#include "runtime/ports.h"
#include "virtual_clock_scope.h"
#include "worker_test_util.h"

namespace {

TEST(Ports, TwoWorkersExchangeTenThousandMessagesInOrder) {
  ScopedWorker a("a"), b("b");
  constexpr int kCount = 10000;
  std::vector<int> receivedByB;
  std::atomic<int> echoesAtA{0};
  std::atomic<bool> echoOrderOk{true};

  // b answers every message to the port named "a-inbox".
  auto bPort = runOn(*b, [&] {
    auto* port = new rt::ReceivePort([&](Json message) {
      receivedByB.push_back(message["n"].get<int>());
      EXPECT_TRUE(rt::sendToPortName("a-inbox", Json{{"echo", message["n"]}}));
    });
    return port;
  });
  auto aPort = runOn(*a, [&] {
    auto* port = new rt::ReceivePort([&](Json message) {
      int expected = echoesAtA.load();
      if (message["echo"].get<int>() != expected) echoOrderOk = false;
      echoesAtA++;
    });
    EXPECT_TRUE(rt::registerPortWithName(port->sendPort(), "a-inbox"));
    return port;
  });
  rt::SendPort toB = bPort->sendPort();
  runOn(*a, [&] {
    for (int i = 0; i < kCount; i++) ASSERT_TRUE(toB.send(Json{{"n", i}}));
  });

  ASSERT_TRUE(waitUntil([&] { return echoesAtA.load() == kCount; }));
  EXPECT_TRUE(echoOrderOk);
  runOn(*b, [&] {
    ASSERT_EQ(receivedByB.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; i++) ASSERT_EQ(receivedByB[i], i);
    delete bPort;
  });
  runOn(*a, [&] { delete aPort; });
  rt::removePortNameMapping("a-inbox");
}

TEST(Ports, MessagesAreCopies) {
  ScopedWorker receiver("receiver");
  Json seen;
  std::atomic<bool> got{false};
  auto* port = runOn(*receiver, [&] {
    return new rt::ReceivePort([&](Json m) {
      seen = m;
      got = true;
    });
  });
  Json original{{"list", {1, 2, 3}}};
  port->sendPort().send(original);
  original["list"].push_back(4);  // changing the sender's value after the send
  ASSERT_TRUE(waitUntil([&] { return got.load(); }));
  runOn(*receiver, [&] {
    EXPECT_EQ(seen["list"].size(), 3u);
    delete port;
  });
}

TEST(Ports, SendToMissingOrClosedPortFailsCleanly) {
  ScopedWorker w("w");
  EXPECT_FALSE(rt::lookupPortByName("no-such-port").has_value());
  EXPECT_FALSE(rt::sendToPortName("no-such-port", Json{{"what", "x"}}));
  EXPECT_FALSE(rt::SendPort().send(Json(1)));

  std::atomic<int> delivered{0};
  rt::SendPort stale = runOn(*w, [&] {
    rt::ReceivePort port([&](Json) { delivered++; });
    return port.sendPort();  // the port closes when it goes out of scope
  });
  EXPECT_FALSE(stale.send(Json(1)));

  // A worker that has ended takes no more messages either.
  auto ended = rt::Worker::spawn("ended");
  auto* port = runOn(ended, [&] { return new rt::ReceivePort([&](Json) { delivered++; }); });
  ended->stop();
  ended->join();
  EXPECT_FALSE(port->sendPort().send(Json(1)));
  delete port;
  EXPECT_EQ(delivered.load(), 0);
}

TEST(Ports, NameRegistryRegisterLookupRemove) {
  ScopedWorker w("w");
  auto* port = runOn(*w, [] { return new rt::ReceivePort([](Json) {}); });
  EXPECT_TRUE(rt::registerPortWithName(port->sendPort(), "registry-test"));
  EXPECT_FALSE(rt::registerPortWithName(rt::SendPort(12345), "registry-test"));
  EXPECT_EQ(rt::lookupPortByName("registry-test"), port->sendPort());
  EXPECT_TRUE(rt::removePortNameMapping("registry-test"));
  EXPECT_FALSE(rt::removePortNameMapping("registry-test"));
  EXPECT_FALSE(rt::lookupPortByName("registry-test").has_value());
  runOn(*w, [&] { delete port; });
}

TEST(Ports, TakenNameIsReplacedAfter200Milliseconds) {
  VirtualClockScope time;
  ScopedWorker w("w");
  rt::SendPort old(777);
  ASSERT_TRUE(rt::registerPortWithName(old, "taken-name"));
  auto* port = runOn(*w, [] { return new rt::ReceivePort([](Json) {}); });

  std::atomic<int> result{-1};
  runOn(*w, [&] {
    auto task = rt::registerPortNameReplacing(port->sendPort(), "taken-name");
    task.onDone([&, task] { result = task.result() ? 1 : 0; });
  });
  // The old mapping is gone at once; the new one waits 200 ms.
  ASSERT_TRUE(waitUntil([&] { return time.clock->pendingTimers() == 1; }));
  EXPECT_FALSE(rt::lookupPortByName("taken-name").has_value());
  time.clock->advance(rt::Duration(199));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(result.load(), -1);
  time.clock->advance(rt::Duration(1));
  ASSERT_TRUE(waitUntil([&] { return result.load() != -1; }));
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(rt::lookupPortByName("taken-name"), port->sendPort());
  rt::removePortNameMapping("taken-name");
  runOn(*w, [&] { delete port; });
}

}  // namespace
