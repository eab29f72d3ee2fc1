// The store helper on real workers and a real storage worker: one
// initialisation and one opening per worker, failures that reach every
// waiting caller and are retried, bounded waits, listening, clearing, and
// records that survive a restart.
#include <atomic>
#include <thread>

#include "config/call_data.h"
#include "config/local_contact.h"
#include "config/message_data.h"
#include "config/stored_adapters.h"
#include "runtime/async.h"
#include "store_test_util.h"
#include "zelvat_ce/isolate/isolated_zelvat.h"

namespace {

using store_test::StoreTest;
using BoxPtr = ZelvatHelper::BoxPtr;

using Counter = std::shared_ptr<std::atomic<int>>;

// Coroutines take their inputs by value (never a capturing coroutine lambda,
// whose captures die with the closure).
rt::Task<std::pair<BoxPtr, BoxPtr>> twoAccesses(Counter calls, std::string path) {
  auto& helper = ZelvatHelper::instance();
  auto inner = makeZelvatInitCallback(IsolateId::pj, path);
  // The wrapper counts how often the helper runs the callback and leaves the real initialisation
  // to `inner`.
  helper.setInitCallback([calls, inner] {
    ++*calls;
    return inner();
  });
  // Both accesses are requested before either is awaited. Awaiting `a` first would let `b` find a
  // box already open, and the test would no longer cover simultaneous callers.
  auto a = helper.callLog();
  auto b = helper.getBox(ZelvatBoxes::calllog);
  BoxPtr first = co_await a;
  BoxPtr second = co_await b;
  co_return std::make_pair(first, second);
}

// Throws on the first run and passes on to `inner` from the second. The 50 ms delay keeps that
// first run pending, so a second caller can join it before it fails.
rt::Task<void> failOnce(Counter calls, ZelvatHelper::InitCallback inner) {
  if (++*calls == 1) {
    co_await rt::delay(rt::Duration(50));
    throw zelvat::ZelvatError("no store today");
  }
  co_await inner();
}

// Returns how many of the two first accesses failed, or -1 when the retry gives an empty pointer.
// A retry that throws leaves through the task instead. The expected result is 2.
rt::Task<int> failingInit(Counter calls, std::string path) {
  auto& helper = ZelvatHelper::instance();
  auto inner = makeZelvatInitCallback(IsolateId::pj, path);
  helper.setInitCallback([calls, inner] { return failOnce(calls, inner); });
  auto a = helper.callLog();
  auto b = helper.messages();
  int failed = 0;
  try {
    co_await a;
  } catch (const zelvat::ZelvatError&) {
    ++failed;
  }
  // Each await has its own try block; in a shared one, the first failure would skip the second
  // await and `b` would go unchecked.
  try {
    co_await b;
  } catch (const zelvat::ZelvatError&) {
    ++failed;
  }
  auto retry = helper.callLog();  // tries again, and succeeds
  BoxPtr retried = co_await retry;
  co_return retried ? failed : -1;
}

// Registers one listener for the whole box and one for the key "identity", then makes three
// changes. The handles go back to the caller, which cancels them.
rt::Task<std::vector<zelvat::WatchHandle>> listenAndWrite(Counter all, Counter identity) {
  auto& helper = ZelvatHelper::instance();
  std::vector<zelvat::WatchHandle> out;
  std::function<void()> onAll = [all] { ++*all; };
  std::function<void()> onIdentity = [identity] { ++*identity; };
  auto l1 = helper.listen(ZelvatBoxes::config, onAll);
  out.push_back(co_await l1);
  auto l2 = helper.listen(ZelvatBoxes::config, onIdentity, zelvat::Key("identity"));
  out.push_back(co_await l2);
  auto box = co_await helper.config();
  // The changes touch identity, sound, identity: the box listener should count 3 and the key
  // listener 2, since a deletion counts as a change too.
  co_await box->put(zelvat::Key("identity"), zelvat::Value("a"));
  co_await box->put(zelvat::Key("sound"), zelvat::Value("b"));
  co_await box->deleteKey(zelvat::Key("identity"));
  co_return out;
}

// Puts a record in each of the four boxes, so that a length of 0 after the reset proves clearing
// and not just a box that was empty from the start.
rt::Task<void> writeEveryBox() {
  auto& helper = ZelvatHelper::instance();
  auto log = co_await helper.callLog();
  (void)co_await log->add(toStoredValue(CallData("sip:1@pbx", Direction::incoming)));
  auto config = co_await helper.config();
  co_await config->put(zelvat::Key("version"), zelvat::Value(3));
  auto messages = co_await helper.messages();
  co_await messages->put(zelvat::Key("1@pbx"), zelvat::Value::list({}));
  // Nothing of the application writes this box; an old version may have.
  auto pending = co_await zelvat::IsolatedZelvat().openBox("pendingMessage");
  co_await pending->put(zelvat::Key("p"), zelvat::Value("old"));
}

rt::Task<std::vector<int64_t>> factoryReset(Counter events) {
  auto& helper = ZelvatHelper::instance();
  const ZelvatBoxes all[] = {ZelvatBoxes::calllog, ZelvatBoxes::config, ZelvatBoxes::messages,
                             ZelvatBoxes::pendingMessage};
  // Only the call log is open (and watched) in this worker before the reset.
  std::function<void()> onEvent = [events] { ++*events; };
  auto listening = helper.listen(ZelvatBoxes::calllog, onEvent);
  auto watch = co_await listening;
  // Every box is cleared before any length is read, and each clear is awaited before the next
  // starts.
  for (auto b : all) co_await helper.clearZelvatBox(b);
  std::vector<int64_t> out;
  for (auto b : all) {
    auto box = co_await helper.getBox(b);
    // The lengths follow the order of `all`, one entry per box.
    out.push_back(co_await box->length());
  }
  // The watch made before the reset still delivers.
  auto log = co_await helper.callLog();
  (void)co_await log->add(toStoredValue(CallData("sip:2@pbx", Direction::outgoing)));
  co_return out;
}

TEST_F(StoreTest, SimultaneousAccessesInitialiseAndOpenOnce) {
  // No callback is set here, because `twoAccesses` installs its own counting one.
  auto w = worker("main", IsolateId::pj, false);
  Counter calls = std::make_shared<std::atomic<int>>(0);
  std::string path = dir.path().string();
  auto boxes = awaitOn(w, [calls, path] { return twoAccesses(calls, path); });
  EXPECT_EQ(calls->load(), 1);
  ASSERT_TRUE(boxes.first);
  // Equal pointers show that both callers share one opened box, not two openings of the same name.
  EXPECT_EQ(boxes.first, boxes.second);
  EXPECT_EQ(boxes.first->name(), "call_log");
  auto again = awaitOn(w, [] { return ZelvatHelper::instance().messages(); });
  EXPECT_EQ(again->name(), "messages");
  // Opening a second box does not initialise again: the count stays at 1 from the first access.
  EXPECT_EQ(calls->load(), 1);
}

TEST_F(StoreTest, AccessBeforeTheCallbackWaitsForIt) {
  auto w = worker("main", IsolateId::pj, false);
  std::string path = dir.path().string();
  auto started = std::chrono::steady_clock::now();
  // Set the callback 450 ms after the first access, from the worker itself.
  runOn(w, [path] {
    // The waiting access must leave the worker's loop free to run, or this timer could not fire
    // and the callback would never be set.
    rt::startTimer(rt::Duration(450), [path] {
      ZelvatHelper::instance().setInitCallback(makeZelvatInitCallback(IsolateId::pj, path));
    });
  });
  auto box = awaitOn(w, [] { return ZelvatHelper::instance().callLog(); });
  EXPECT_TRUE(box);
  // The clock starts before the timer is set, so a 450 ms timer leaves 50 ms of slack above this
  // bound.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400));
}

TEST_F(StoreTest, NoCallbackEverFailsInsteadOfWaitingForever) {
  auto w = worker("main", IsolateId::pj, false);
  // The limits are set before the access, which has no callback to wait for and can only end by
  // running out of time.
  runOn(w, [] { ZelvatHelper::instance().setLimits({rt::Duration(500), std::chrono::seconds(5)}); });
  EXPECT_THROW(awaitOn(w, [] { return ZelvatHelper::instance().callLog(); }), zelvat::ZelvatError);
}

TEST_F(StoreTest, FailedInitialisationReachesEveryCallerAndIsRetried) {
  auto w = worker("main", IsolateId::pj, false);
  Counter calls = std::make_shared<std::atomic<int>>(0);
  std::string path = dir.path().string();
  auto outcome = awaitOn(w, [calls, path] { return failingInit(calls, path); });
  // Had each caller run its own initialisation, the second would have been run number 2 and
  // succeeded, giving 1 here. With one shared failure both callers throw, and the retry is run
  // number 2.
  EXPECT_EQ(outcome, 2);
  EXPECT_EQ(calls->load(), 2);
}

TEST_F(StoreTest, OtherWorkersWaitForTheStorageWorker) {
  auto main = worker("main", IsolateId::main);
  // The promise is shared because the completion handler outlives the posted function that creates
  // it.
  auto box = std::make_shared<std::promise<BoxPtr>>();
  auto ready = box->get_future();
  // Posted rather than awaited: `awaitOn` would hold up the test here, before the worker that
  // starts the storage worker exists.
  main->post([box] {
    auto t = ZelvatHelper::instance().callLog();
    t.onDone([box, t] {
      try {
        box->set_value(t.result());
      } catch (...) {
        box->set_exception(std::current_exception());
      }
    });
  });
  // The main worker does not start the storage worker itself.
  EXPECT_EQ(ready.wait_for(std::chrono::milliseconds(600)), std::future_status::timeout);
  EXPECT_FALSE(zelvat::runningStorageWorker());
  auto pj = worker("pj", IsolateId::pj);
  awaitOn(pj, [] { return ZelvatHelper::instance().config(); });
  // Must stop the test on a timeout, since `get()` below would otherwise block without limit.
  ASSERT_EQ(ready.wait_for(kTestWait), std::future_status::ready);
  EXPECT_TRUE(ready.get());
}

TEST_F(StoreTest, ListenersByBoxAndByKey) {
  auto w = worker("main");
  auto all = std::make_shared<std::atomic<int>>(0);
  auto identity = std::make_shared<std::atomic<int>>(0);
  auto handles = awaitOn(w, [all, identity] { return listenAndWrite(all, identity); });
  // Notifications may arrive after the writes have finished, so the count is polled rather than
  // read once.
  EXPECT_TRUE(waitUntil([&] { return all->load() == 3; }));
  EXPECT_EQ(identity->load(), 2);
  // The watches are cancelled on the worker that registered them.
  runOn(w, [&handles] {
    for (auto& h : handles) h.cancel();
  });
}

TEST_F(StoreTest, FactoryResetClearsEveryBoxAlsoOnesNotOpenedHere) {
  // This worker comes first because it starts the storage worker, which a worker connecting as
  // `IsolateId::main` only waits for.
  auto writer = worker("pj");
  awaitOn(writer, [] { return writeEveryBox(); });

  auto reset = worker("main", IsolateId::main);
  auto events = std::make_shared<std::atomic<int>>(0);
  auto lengths = awaitOn(reset, [events] { return factoryReset(events); });
  EXPECT_EQ(lengths, (std::vector<int64_t>{0, 0, 0, 0}));
  EXPECT_TRUE(waitUntil([&] { return events->load() >= 2; }));  // the clear, then the add
}

// Returns the key the call log assigned to the added call; the reader needs it to find that record
// again.
rt::Task<int64_t> writeRecords(zelvat::Value messages, zelvat::Value contacts, zelvat::Value call) {
  auto& helper = ZelvatHelper::instance();
  auto messageBox = co_await helper.messages();
  co_await messageBox->put(zelvat::Key("bob@pbx"), messages);
  auto config = co_await helper.config();
  co_await config->put(zelvat::Key("contacts"), contacts);
  auto log = co_await helper.callLog();
  co_return co_await log->add(call);
}

// The result order is fixed: call, messages, contacts. The test picks the values out by index.
rt::Task<std::vector<zelvat::Value>> readRecords(int64_t key) {
  auto& helper = ZelvatHelper::instance();
  std::vector<zelvat::Value> out;
  auto log = co_await helper.callLog();
  out.push_back(co_await log->get(zelvat::Key(key)));
  auto messages = co_await helper.messages();
  out.push_back(co_await messages->get(zelvat::Key("bob@pbx")));
  auto config = co_await helper.config();
  out.push_back(co_await config->get(zelvat::Key("contacts")));
  co_return out;
}

TEST_F(StoreTest, RecordsSurviveARestart) {
  CallData call("\"Bob\" <sip:bob@pbx>", Direction::incoming);
  call.state = CallRecordState::missed;
  call.lastStatus = SipStatus(487, "Request Terminated");
  MessageData message(pj::SipUri("sip:bob@pbx"), Direction::incoming);
  message.text = "see you";
  message.id = "m1";
  LocalContact contact("c-1");
  contact.name = "Door";
  contact.number = "**1";
  contact.videoFeed = "rtsp://door";

  auto first = worker("pj");
  zelvat::Value messages = zelvat::Value::list({toStoredValue(message)});
  zelvat::Value contacts = zelvat::Value::map({{zelvat::Value("c-1"), toStoredValue(contact)}});
  zelvat::Value callValue = toStoredValue(call);
  int64_t key = awaitOn(first, [messages, contacts, callValue] { return writeRecords(messages, contacts, callValue); });
  // Stops the storage worker as well as "pj", so the second worker has to read the records from
  // the folder. The folder belongs to the fixture and outlasts this stop.
  stopAll();

  auto second = worker("pj");
  auto read = awaitOn(second, [key] { return readRecords(key); });
  auto callBack = fromStoredValue<CallData>(read[0]);
  ASSERT_TRUE(callBack);
  EXPECT_TRUE(StoredValue<CallData>(call).equals(StoredValue<CallData>(*callBack)));
  // The kind is asserted first, as `asList()` below relies on it; the map further down is treated
  // the same way.
  ASSERT_EQ(read[1].kind(), zelvat::Value::Kind::list);
  auto messageBack = fromStoredValue<MessageData>(read[1].asList().at(0));
  EXPECT_TRUE(StoredValue<MessageData>(message).equals(StoredValue<MessageData>(*messageBack)));
  ASSERT_EQ(read[2].kind(), zelvat::Value::Kind::map);
  // Entry 0 is the pair of contact id and stored contact, so `second` is the contact itself.
  auto contactBack = fromStoredValue<LocalContact>(read[2].asMap().at(0).second);
  EXPECT_EQ(*contactBack, contact);
}

}  // namespace
