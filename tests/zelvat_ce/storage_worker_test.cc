// The storage worker with real client workers and real box files.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <map>
#include <set>

#include "peak_memory.h"
#include "isolate_test_util.h"
#include "test_util.h"
#include "logging/logger.h"
#include "runtime/async.h"
#include "zelvat_ce/util/zelvat_error.h"

using namespace zelvat;
using zelvat_test::Seen;
using zelvat_test::StorageWorkerTest;

namespace {

// Drives boxes through IsolatedZelvat from several client workers and checks what the one storage
// worker behind them stores, answers and reports. A test starts its workers and calls init on each
// before the worker opens a box; init also starts the storage worker when none is registered.
// Coroutines run on a worker through awaitOn, which hands their result or exception back to the
// test thread. Watch events arrive on the workers and are gathered in shared Seen objects, so the
// test thread polls those with waitUntil. What ties the workers together is the test's folder and
// the port registered as kStorageWorkerName.
constexpr const char* kBox_calls = "calls";
constexpr const char* kBox_config = "config";
constexpr const char* kBox_load = "load";

// The parameters are taken by value so that they live in the coroutine frame across the
// suspensions. The handle goes away when this returns, yet the tests count events that come later:
// dropping a handle does not end the watch, cancel() does.
rt::Task<void> watchOn(std::string box, std::optional<Key> key, std::shared_ptr<Seen> seen) {
  auto b = co_await IsolatedZelvat().openBox(box);
  auto handle = b->watch(key, [seen](const BoxEvent& e) { seen->add(e); });
  // Without this wait a put made right after this returns, perhaps from another worker, could come
  // before the listener and its event would not be seen.
  co_await handle.ready();
}

// Opens the box on each call, so a test can use it as the first access to a box as well as on one
// already open.
rt::Task<void> put(std::string box, Key key, Value value) {
  auto b = co_await IsolatedZelvat().openBox(box);
  co_await b->put(key, value);
}

// A watch whose handle the test keeps (coroutine parameters, not lambda captures, outlive the suspension).
rt::Task<void> watchInto(std::shared_ptr<WatchHandle> handle, std::shared_ptr<Seen> seen) {
  auto box = co_await IsolatedZelvat().openBox(std::string(kBox_config));
  *handle = box->watch(std::nullopt, [seen](const BoxEvent& e) { seen->add(e); });
  co_await handle->ready();
}

// A nested value rather than a scalar, so that comparing it after a trip through the workers also
// checks the encoding of maps, integers and strings.
Value sample() { return Value::map({{Value("port"), Value(5060)}, {Value("host"), Value("pbx.local")}}); }

// Runs `fn` and turns its outcome into text: the message of what it threw, or "no failure". `code`
// is written for a ChannelError alone and otherwise keeps its old content, so a test that finds
// the expected code there also knows which kind of error came.
template <class E>
std::string failureOf(const std::function<void()>& fn, std::string* code = nullptr) {
  try {
    fn();
  } catch (const ChannelError& e) {
    if (code) *code = e.code();
    return e.what();
  } catch (const ZelvatError& e) {
    return e.message();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no failure";
}

}  // namespace

TEST_F(StorageWorkerTest, PutInOneWorkerReachesWatchOfThatKeyInAnother) {
  auto sip = worker("pj");
  auto main = worker("main");
  init(sip);  // finds no storage worker and starts it
  ASSERT_TRUE(rt::lookupPortByName(kStorageWorkerName));
  // The storage worker was started by the other worker's init, so this one waits until the name
  // can be looked up before its own init.
  awaitOn(main, [] { return waitForStorageWorker(rt::Duration(5000)); });
  init(main);

  auto onA = std::make_shared<Seen>(), onB = std::make_shared<Seen>(), all = std::make_shared<Seen>();
  awaitOn(main, [&] { return watchOn("config", Key("a"), onA); });
  awaitOn(main, [&] { return watchOn("config", Key("b"), onB); });
  awaitOn(main, [&] { return watchOn("config", std::nullopt, all); });

  // Written as "Config" while the watches are on "config": box names that differ in case mean the
  // same box.
  awaitOn(sip, [] { return put("Config", Key("a"), sample()); });
  awaitOn(sip, [] { return put("config", Key("c"), Value(1)); });
  // The unfiltered watch is the marker. Once it holds both events, the watches on single keys can
  // be checked: the one on "a" must have one event, the one on "b" none.
  ASSERT_TRUE(waitUntil([&] { return all->size() == 2; }));
  ASSERT_EQ(onA->size(), 1u);
  auto e = onA->copy()[0];
  EXPECT_EQ(e.key, Key("a"));
  EXPECT_EQ(e.value, sample());  // decoded with the receiver's registry
  EXPECT_FALSE(e.deleted);
  EXPECT_EQ(onB->size(), 0u);

  awaitOn(sip, []() -> rt::Task<void> {
    auto b = co_await IsolatedZelvat().openBox(std::string(kBox_config));
    const Key a("a");
    co_await b->deleteKey(a);
  });
  // The deletion is the second event for "a", after the put, and carries the deleted flag.
  ASSERT_TRUE(waitUntil([&] { return onA->size() == 2; }));
  EXPECT_TRUE(onA->copy()[1].deleted);
  EXPECT_EQ(onB->size(), 0u);
}

TEST_F(StorageWorkerTest, BoxOpenedFromTwoWorkersIsOneFileAndOneContent) {
  auto a = worker("pj");
  auto b = worker("main");
  init(a);
  init(b);
  // Three spellings of one name are used here: "Config", "CONFIG" and, for reading, "config". Both
  // workers must then see both entries.
  awaitOn(a, [] { return put("Config", Key("x"), Value("from a")); });
  awaitOn(b, [] { return put("CONFIG", Key("y"), Value("from b")); });
  for (auto& w : {a, b}) {
    auto map = awaitOn(w, []() -> rt::Task<Entries> {
      auto box = co_await IsolatedZelvat().openBox(std::string(kBox_config));
      co_return co_await box->toMap();
    });
    EXPECT_EQ(map, (Entries{{Key("x"), Value("from a")}, {Key("y"), Value("from b")}}));
    EXPECT_TRUE(runOn(w, [] { return IsolatedZelvat().isBoxOpen("Config"); }));
  }
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) files.insert(entry.path().filename());
  // The spellings gave one file with the name in lower case, and one lock file beside it. A second
  // box file would mean that two boxes had been opened for one name.
  EXPECT_EQ(files, (std::set<std::string>{"config.zelvat", "config.lock"}));
}

// putAll in the short form, in one turn with single puts: stored in the
// order of the calls, events for each entry; a batch with a key no file can
// hold fails whole.
TEST_F(StorageWorkerTest, BatchesOfPutsKeepTheirOrderAmongOtherCallsAndFailWhole) {
  auto w = worker("main");
  init(w);
  auto seen = std::make_shared<Seen>();
  awaitOn(w, [&] { return watchOn("config", std::nullopt, seen); });
  auto map = awaitOn(w, []() -> rt::Task<Entries> {
    auto box = co_await IsolatedZelvat().openBox(std::string(kBox_config));
    Entries batch;
    // The letter follows the index, so each entry can be checked by itself: k1 holds 'b', and k299
    // holds 'n', since 299 % 26 is 13.
    for (int i = 0; i < 300; ++i) batch.emplace_back(Key("k" + std::to_string(i)), Value(std::string(120, 'a' + i % 26)));
    batch.emplace_back(Key(int64_t{7}), sample());
    // The three calls are made before the first co_await, so they belong to one turn. k1 and k2
    // are in the batch too, which makes the order visible: the batch must overwrite "before", and
    // "after" must overwrite the batch.
    auto first = box->put(Key("k1"), Value("before"));
    auto all = box->putAll(batch);
    auto last = box->put(Key("k2"), Value("after"));
    co_await first;
    co_await all;
    co_await last;
    co_return co_await box->toMap();
  });
  // 300 string keys and the integer key 7. The single puts add no entry, because their keys are in
  // the batch as well.
  ASSERT_EQ(map.size(), 301u);
  std::map<std::string, Value> byKey;
  for (const auto& [key, value] : map) byKey[key.toString()] = value;
  EXPECT_EQ(byKey[Key("k1").toString()], Value(std::string(120, 'b')));
  EXPECT_EQ(byKey[Key("k2").toString()], Value("after"));
  EXPECT_EQ(byKey[Key("k299").toString()], Value(std::string(120, 'a' + 299 % 26)));
  EXPECT_EQ(byKey[Key(int64_t{7}).toString()], sample());
  // One event per write, not per key: 1 for the first put, 301 for the batch and 1 for the last
  // put.
  ASSERT_TRUE(waitUntil([&] { return seen->size() == 303; }));

  std::string code;
  std::string failure = failureOf<ChannelError>(
      [&] {
        awaitOn(w, []() -> rt::Task<void> {
          auto box = co_await IsolatedZelvat().openBox(std::string(kBox_config));
          Entries batch;
          // A valid entry stands ahead of the bad one. If the batch were stored entry by entry up
          // to the failure, "new" would stay behind and the length below would be 302.
          batch.emplace_back(Key("new"), Value("n"));
          // 256 bytes, one more than a string key may have.
          batch.emplace_back(Key(std::string(256, 'k')), Value("x"));
          co_await box->putAll(std::move(batch));
        });
      },
      &code);
  EXPECT_NE(failure, "no failure");
  auto stillThere = awaitOn(w, []() -> rt::Task<int64_t> {
    auto box = co_await IsolatedZelvat().openBox(std::string(kBox_config));
    co_return co_await box->length();
  });
  EXPECT_EQ(stillThere, 301);
}

TEST_F(StorageWorkerTest, ProxyOperationsAnswerLikeTheBox) {
  auto w = worker("pj");
  init(w);
  struct Result {
    Value missing, storedNull, decoded;
    // The start values of the flags are the opposite of what the test expects, so a flag that is
    // never filled in fails its check.
    int64_t added = 0, length = 0, cleared = 0;
    bool contains = false, empty = true, emptyAfter = false;
    std::vector<Key> keys;
    Key firstKey;
    std::vector<Value> values;
  };
  auto r = awaitOn(w, []() -> rt::Task<Result> {
    Result r;
    const Value list = Value::stringList({"x", "y"});
    const Value fallback("fallback");
    const Key n("n"), nothing("nothing");
    auto box = co_await IsolatedZelvat().openBox(std::string(kBox_calls));
    // Stores a null under a key that exists. The get with a fallback further down must return that
    // null, as the fallback is for absent keys.
    co_await box->put(n, Value());
    // add() picks the key itself and returns it; the later checks build Key(r.added) from it
    // instead of assuming a number.
    r.added = co_await box->add(list);
    r.missing = co_await box->get(nothing, fallback);
    r.storedNull = co_await box->get(n, fallback);
    r.decoded = co_await box->get(Key(r.added));
    r.contains = co_await box->containsKey(n);
    r.empty = co_await box->isEmpty();
    r.length = co_await box->length();
    r.keys = co_await box->keys();
    r.firstKey = co_await box->keyAt(0);
    r.values = co_await box->values();
    // clear() answers with the number of entries it removed, here the null and the list.
    r.cleared = co_await box->clear();
    r.emptyAfter = co_await box->isEmpty();
    co_return r;
  });
  EXPECT_EQ(r.missing, Value("fallback"));
  EXPECT_TRUE(r.storedNull.isNull());
  EXPECT_EQ(r.decoded, Value::stringList({"x", "y"}));
  EXPECT_TRUE(r.contains);
  EXPECT_FALSE(r.empty);
  EXPECT_EQ(r.length, 2);
  EXPECT_EQ(r.keys, (std::vector<Key>{Key(r.added), Key("n")}));  // integer keys first
  EXPECT_EQ(r.firstKey, Key(r.added));
  EXPECT_EQ(r.values, (std::vector<Value>{Value::stringList({"x", "y"}), Value()}));
  EXPECT_EQ(r.cleared, 2);
  EXPECT_TRUE(r.emptyAfter);
}

TEST_F(StorageWorkerTest, ErrorsOfTheChannels) {
  auto w = worker("pj");
  // Has to come before init(w), as it checks the error of a worker that was not initialized yet.
  EXPECT_EQ(failureOf<ZelvatError>([&] { awaitOn(w, [] { return IsolatedZelvat().openBox("config"); }); }),
            "IsolatedZelvat is not initialized");
  init(w);
  struct Case {
    const char* channel;
    const char* method;
    Json args;
    const char* code;
    const char* message;
  };
  // An unknown method on an unknown box reports the box, so the handler is looked up before the
  // method. The same method on an open box gives not_implemented, as checked after the loop.
  const Case cases[] = {
      {"box", "get", Json{{"name", "nope"}, {"key", "x"}}, "no_box_handler", "No box handler found for box: nope"},
      {"box", "frobnicate", Json{{"name", "nope"}}, "no_box_handler", "No box handler found for box: nope"},
      {"zelvat", "frobnicate", Json::object(), "not_implemented",
       "Method frobnicate is not implemented on channel zelvat"},
      {"box_nope", "listen", Json{{"id", 1}}, "no_box_handler", "No box handler found for box: nope"},
  };
  for (const auto& c : cases) {
    std::string code;
    std::string message = failureOf<ChannelError>(
        [&] {
          awaitOn(w, [&] { return IsolatedZelvat().connection()->call(c.channel, c.method, c.args); });
        },
        &code);
    EXPECT_EQ(code, c.code) << c.channel << " " << c.method;
    EXPECT_EQ(message, c.message);
  }
  // A method the box channel does not serve, on an open box, changes nothing.
  awaitOn(w, [] { return put("config", Key("k"), Value(1)); });
  std::string code;
  failureOf<ChannelError>(
      [&] {
        awaitOn(w, [] { return IsolatedZelvat().connection()->call("box", "frobnicate", Json{{"name", "config"}}); });
      },
      &code);
  EXPECT_EQ(code, "not_implemented");
  EXPECT_EQ(awaitOn(w, []() -> rt::Task<int64_t> {
              auto b = co_await IsolatedZelvat().openBox(std::string(kBox_config));
              co_return co_await b->length();
            }),
            1);
}

namespace {
// Takes the call itself, not a function that makes it, so the call is made at its place among the
// caller's statements and this only waits for the answer. A ChannelError becomes "code: message";
// other exceptions pass on to whoever awaits the result.
rt::Task<std::string> failureCode(rt::Task<void> call) {
  try {
    co_await call;
  } catch (const ChannelError& e) {
    co_return e.code() + ": " + e.what();
  }
  co_return "no failure";
}
}  // namespace

TEST_F(StorageWorkerTest, ShortFormCallsAnswerAndFailLikeTheLongForm) {
  // put, get and delete travel packed; what they answer and how they fail
  // must not show it.
  auto w = worker("pj");
  init(w);
  auto seen = awaitOn(w, []() -> rt::Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto box = co_await IsolatedZelvat().openBox(std::string(kBox_config));
    co_await box->put(Key(int64_t{7}), Value("seven"));
    co_await box->put(Key("t"), Value("tee"));
    Value seven = co_await box->get(Key(int64_t{7}));
    out.push_back(seven.asString());
    co_await box->deleteKey(Key("t"));
    Value gone = co_await box->get(Key("t"), Value("none"));
    out.push_back(gone.asString());
    // A key the short form cannot hold goes the long way and fails there.
    auto tooLong = failureCode(box->put(Key(std::string(300, 'k')), Value(1)));
    out.push_back(co_await tooLong);
    // Closes the box over the connection and not through the proxy, so `box` can still send calls
    // and the answer to them comes from the storage worker.
    auto close = IsolatedZelvat().connection()->call("box", "close", Json{{"name", "config"}});
    co_await close;
    auto afterClose = failureCode(box->deleteKey(Key(int64_t{7})));
    out.push_back(co_await afterClose);
    // Closing leaves the handler registered, and it answers that the box is closed. After this
    // call there is no handler for the name, so the same proxy gets a different code.
    auto unregister = IsolatedZelvat().connection()->call("zelvat", "unregisterBox", Json{{"name", "config"}});
    co_await unregister;
    auto noHandler = failureCode(box->put(Key(int64_t{7}), Value(1)));
    out.push_back(co_await noHandler);
    co_return out;
  });
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0], "seven");
  EXPECT_EQ(seen[1], "none");
  EXPECT_EQ(seen[2], "zelvat_error: String keys need to be at most 255 bytes long (UTF-8)");
  EXPECT_EQ(seen[3], "zelvat_error: Box has already been closed.");
  EXPECT_EQ(seen[4], "no_box_handler: No box handler found for box: config");
}

TEST_F(StorageWorkerTest, ClosedBoxFailsUntilItsHandlerIsRemoved) {
  auto w = worker("pj");
  init(w);
  awaitOn(w, [] { return put("config", Key("k"), Value(1)); });
  // Returns the message of the failed call or "no failure". The references it captures stay valid
  // because awaitOn does not return before the call is answered.
  auto call = [&](const char* channel, const char* method, Json args) {
    return failureOf<ChannelError>(
        [&] { awaitOn(w, [&] { return IsolatedZelvat().connection()->call(channel, method, args); }); });
  };
  EXPECT_EQ(call("box", "close", Json{{"name", "config"}}), "no failure");
  EXPECT_EQ(call("box", "get", Json{{"name", "config"}, {"key", "k"}}), "Box has already been closed.");
  // A closed box whose handler is still registered blocks its name: openBox finds the handler but
  // no open box. Unregistering frees the name, after which the same openBox and get succeed.
  EXPECT_EQ(call("zelvat", "openBox", Json{{"name", "config"}, {"lazy", false}}),
            "Box not found. Did you forget to call Zelvat.openBox()?");
  EXPECT_EQ(call("zelvat", "unregisterBox", Json{{"name", "config"}}), "no failure");
  EXPECT_EQ(call("zelvat", "openBox", Json{{"name", "config"}, {"lazy", false}}), "no failure");
  EXPECT_EQ(call("box", "get", Json{{"name", "config"}, {"key", "k"}}), "no failure");
}

TEST_F(StorageWorkerTest, ListenerIdsAreUniqueAcrossWorkersAndWatchesShareOneListener) {
  auto a = worker("pj");
  auto b = worker("main");
  init(a);
  init(b);
  auto idA = awaitOn(a, []() -> rt::Task<int64_t> { co_return (co_await IsolatedZelvat().openBox(std::string(kBox_config)))->listenerId(); });
  auto idB = awaitOn(b, []() -> rt::Task<int64_t> { co_return (co_await IsolatedZelvat().openBox(std::string(kBox_config)))->listenerId(); });
  // Both ids reach the same box handler, so two workers with equal ids could not be told apart
  // there.
  EXPECT_NE(idA, idB);

  auto seenA1 = std::make_shared<Seen>(), seenA2 = std::make_shared<Seen>(), seenB = std::make_shared<Seen>();
  // Two watches on one proxy, one in the other worker: all see the change.
  awaitOn(a, [&] { return watchOn("config", std::nullopt, seenA1); });
  awaitOn(a, [&] { return watchOn("config", Key("k"), seenA2); });
  awaitOn(b, [&] { return watchOn("config", std::nullopt, seenB); });
  awaitOn(b, [] { return put("config", Key("k"), Value(7)); });
  ASSERT_TRUE(waitUntil([&] { return seenA1->size() == 1 && seenA2->size() == 1 && seenB->size() == 1; }));

  // A second listen under an id that already listens is ignored: still one event per change.
  awaitOn(a, [&] {
    // Sends the id the proxy already listens under. Were it added a second time, the next put
    // would arrive twice and seenA1 would go from 1 to 3 rather than to 2.
    return IsolatedZelvat().connection()->call("box_config", "listen", Json{{"id", idA}});
  });
  awaitOn(b, [] { return put("config", Key("k"), Value(8)); });
  ASSERT_TRUE(waitUntil([&] { return seenB->size() == 2; }));
  ASSERT_TRUE(waitUntil([&] { return seenA1->size() == 2; }));
  EXPECT_EQ(seenA1->size(), 2u);
}

TEST_F(StorageWorkerTest, CancelledWatchStopsReceiving) {
  auto a = worker("pj");
  auto b = worker("main");
  init(a);
  init(b);
  auto seen = std::make_shared<Seen>(), control = std::make_shared<Seen>();
  auto handle = std::make_shared<WatchHandle>();
  awaitOn(a, [&] { return watchInto(handle, seen); });
  // The control watch proves that the put did cause an event; without it, an empty `seen` could
  // just mean that nothing had been sent yet.
  awaitOn(b, [&] { return watchOn("config", std::nullopt, control); });
  // Runs on the worker that made the watch, since the handle belongs to that worker's connection.
  runOn(a, [&] { handle->cancel(); });
  // The cancel travels ahead of this put from the same worker.
  awaitOn(a, [] { return put("config", Key("k"), Value(1)); });
  ASSERT_TRUE(waitUntil([&] { return control->size() == 1; }));
  runOn(a, [] {});  // let any stray event arrive
  EXPECT_EQ(seen->size(), 0u);
}

TEST_F(StorageWorkerTest, ReopenAfterRestartKeepsData) {
  {
    // The scope drops the test's own reference to the worker before stopWorkers() ends the
    // workers.
    auto a = worker("pj");
    init(a);
    awaitOn(a, [] { return put("config", Key("identity"), sample()); });
    awaitOn(a, [] { return put("config", Key("gone"), Value(1)); });
    awaitOn(a, []() -> rt::Task<void> {
      auto b = co_await IsolatedZelvat().openBox(std::string(kBox_config));
      const Key gone("gone");
      co_await b->deleteKey(gone);
    });
  }
  stopWorkers();
  // The name has to be gone here. Otherwise the next init would find the old registration and the
  // test would not show a start from the files.
  ASSERT_FALSE(rt::lookupPortByName(kStorageWorkerName));
  auto b = worker("main");
  init(b);  // starts a new storage worker on the same folder
  auto map = awaitOn(b, []() -> rt::Task<Entries> {
    auto box = co_await IsolatedZelvat().openBox(std::string(kBox_config));
    co_return co_await box->toMap();
  });
  // The deleted key must not come back: the deletion has to be in the file just like the puts.
  EXPECT_EQ(map, (Entries{{Key("identity"), sample()}}));
}

TEST_F(StorageWorkerTest, DeadRegisteredPortIsReplacedInsteadOfWaitingForever) {
  rt::SendPort dead;
  {
    ScopedWorker ghost("ghost");
    // The receive port is destroyed when the lambda returns and its worker ends with the block, so
    // `dead` is an address nobody listens on.
    dead = runOn(*ghost, [] {
      rt::ReceivePort p([](Json) {});
      return p.sendPort();
    });
  }
  ASSERT_TRUE(rt::registerPortWithName(dead, kStorageWorkerName));
  auto w = worker("main");
  init(w);
  auto now = rt::lookupPortByName(kStorageWorkerName);
  ASSERT_TRUE(now);
  // Finding a port under the name is not enough for init: it has to notice that this one does not
  // answer and put a live one in its place. The put below shows that the new one works.
  EXPECT_NE(now->id(), dead.id());
  awaitOn(w, [] { return put("config", Key("k"), Value(1)); });
}

TEST_F(StorageWorkerTest, WorkersStartingTogetherShareOneStorageWorker) {
  auto a = worker("pj");
  auto b = worker("main");
  std::atomic<int> done{0};
  // Posted without waiting in between, so the two inits can overlap and both may find no storage
  // worker. Whichever registers first, both must end up on the same port.
  for (auto& w : {a, b})
    w->post([&] {
      IsolatedZelvat().init(dir.path().string()).onDone([&] { ++done; });
    });
  ASSERT_TRUE(waitUntil([&] { return done == 2; }));
  auto portA = runOn(a, [] { return IsolatedZelvat().connection()->storagePort(); });
  auto portB = runOn(b, [] { return IsolatedZelvat().connection()->storagePort(); });
  EXPECT_EQ(portA, portB);
  EXPECT_EQ(*rt::lookupPortByName(kStorageWorkerName), portA);
}

TEST_F(StorageWorkerTest, CallsFailWhenTheStorageWorkerHasEnded) {
  auto w = worker("main");
  init(w);
  awaitOn(w, [] { return put("config", Key("k"), Value(1)); });
  auto storage = runningStorageWorker();
  ASSERT_TRUE(storage);
  storage->stop();
  storage->join();
  // The client hears of the end by a message, some time after join(), so this polls. The question
  // is asked on the worker because each worker has its own IsolatedZelvat connection.
  ASSERT_TRUE(waitUntil([&] { return !runOn(w, [] { return IsolatedZelvat().isConnected(); }); }));
  std::string code;
  failureOf<ChannelError>([&] { awaitOn(w, [] { return put("config", Key("k"), Value(2)); }); }, &code);
  EXPECT_EQ(code, "storage_unavailable");
  // The exit notice to the starter removed the name.
  EXPECT_TRUE(waitUntil([] { return !rt::lookupPortByName(kStorageWorkerName); }));
  // A later init starts it again and finds the data.
  init(w);
  auto v = awaitOn(w, []() -> rt::Task<Value> {
    auto b = co_await IsolatedZelvat().openBox(std::string(kBox_config));
    const Key k("k");
    co_return co_await b->get(k);
  });
  // Still the first value: the put of 2 failed and left nothing behind.
  EXPECT_EQ(v, Value(1));
}

// The wait for the storage worker's name on a virtual clock.
class StorageWaitTest : public StorageWorkerTest {
 protected:
  // The virtual clock goes in after the base set-up and before a test starts a wait, so that the
  // timers of the wait are made on it.
  void SetUp() override {
    StorageWorkerTest::SetUp();
    rt::Clock::setInstance(clock);
  }
  // The base tear-down comes first, while the virtual clock is still in place. Then the system
  // clock returns, so that later tests run on real time.
  void TearDown() override {
    StorageWorkerTest::TearDown();
    rt::Clock::setInstance(std::make_shared<rt::SystemClock>());
  }
  // Advances in poll steps until `done` or `limit` of virtual time.
  void advanceUntil(const std::function<bool()>& done, rt::Duration limit) {
    // The limit is included: 5000 ms makes 21 steps and moves the clock by 5250 ms.
    for (rt::Duration t{0}; t <= limit && !done(); t += rt::Duration(250)) {
      // Gives the worker up to 2 s of real time to set its next timer. If the clock moved before
      // the timer existed, that step would pass without a poll and the virtual time would run
      // ahead of the wait.
      waitUntil([&] { return clock->pendingTimers() > 0 || done(); }, std::chrono::milliseconds(2000));
      clock->advance(rt::Duration(250));
    }
  }
  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
};

TEST_F(StorageWaitTest, WaitEndsWithAnErrorTheCallerSees) {
  auto w = worker("main");
  auto lines = std::make_shared<Seen>();
  auto fines = std::make_shared<std::vector<std::string>>();
  auto severe = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  // Level and sink are set on the worker itself, as they apply to the worker that calls them. The
  // lambdas copy the shared pointers, so the lists and the mutex live as long as the sink does.
  runOn(w, [=] {
    logging::setWorkerLevel(logging::Level::ALL);
    logging::setWorkerRecordSink([=](const logging::LogRecord& r) {
      std::lock_guard lock(*mutex);
      (r.level == logging::Level::SEVERE ? severe : fines)->push_back(r.message);
    });
  });
  std::atomic<bool> finished{false};
  std::string error;
  w->post([&] {
    auto t = waitForStorageWorker(rt::Duration(60000));
    // The callback holds its own copy of the task, because the local `t` is gone when the wait
    // ends.
    t.onDone([&, t] {
      try {
        t.result();
        error = "no failure";
      } catch (const ZelvatError& e) {
        error = e.message();
      }
      // Set after `error` is written. The test thread reads `error` once it has seen this flag, so
      // the order makes that read free of a race.
      finished = true;
    });
  });
  // The test thread has to move the clock itself, which is why the wait was posted: awaitOn would
  // block here and the time would never pass.
  advanceUntil([&] { return finished.load(); }, rt::Duration(61000));
  ASSERT_TRUE(waitUntil([&] { return finished.load(); }));
  EXPECT_EQ(error, "The storage worker \"_zelvat_isolate\" was not available after 60000 ms");
  std::lock_guard lock(*mutex);
  ASSERT_EQ(severe->size(), 1u);
  // Notices at doubling intervals: 0.25 s, 0.75 s, 1.75 s, ... not one per poll.
  ASSERT_GE(fines->size(), 5u);
  // Notices at 0.25, 0.75, 1.75, 3.75, 7.75, 15.75 and 31.75 s make seven within the 60 s; the
  // next would be due at 63.75 s. One for each 250 ms poll would make about 240.
  EXPECT_LE(fines->size(), 10u);
  EXPECT_EQ((*fines)[0], "waiting for zelvat to be accessible (0:00:00.250000)");
  EXPECT_EQ((*fines)[1], "waiting for zelvat to be accessible (0:00:00.750000)");
}

TEST_F(StorageWaitTest, WaitEndsWhenTheNameIsRegistered) {
  auto w = worker("main");
  auto other = worker("pj");
  std::atomic<bool> finished{false};
  w->post([&] {
    auto t = waitForStorageWorker(rt::Duration(60000));
    t.onDone([&, t] {
      t.result();
      finished = true;
    });
  });
  // Never done, so the clock moves 5.25 s with no name registered, and the wait must still be
  // open.
  advanceUntil([] { return false; }, rt::Duration(5000));
  EXPECT_FALSE(finished);
  // Another worker registers the name; the next poll sees it.
  rt::SendPort port = runOn(other, [] {
    // Static and thread_local so that the port outlives this lambda and stays open as long as the
    // thread of the worker. A plain local would leave a dead port under the name.
    static thread_local rt::ReceivePort p([](Json) {});
    return p.sendPort();
  });
  rt::registerPortWithName(port, kStorageWorkerName);
  advanceUntil([&] { return finished.load(); }, rt::Duration(1000));
  EXPECT_TRUE(waitUntil([&] { return finished.load(); }));
}

TEST_F(StorageWorkerTest, ThreeWorkersWriteConcurrentlyAndEveryRecordSurvivesARestart) {
  constexpr int kPerWorker = 10000;
  std::vector<std::shared_ptr<rt::Worker>> writers = {worker("w0"), worker("w1"), worker("w2")};
  std::vector<std::shared_ptr<Seen>> seen;
  for (auto& w : writers) {
    init(w);
    seen.push_back(std::make_shared<Seen>());
    awaitOn(w, [s = seen.back()] { return watchOn("load", std::nullopt, s); });
  }
  std::atomic<int> finished{0};
  std::atomic<int> failures{0};
  for (int n = 0; n < 3; ++n) {
    writers[n]->post([n, &finished, &failures] {
      // The lambda captures nothing and gets what it needs as parameters: the closure object is
      // gone after this statement while the coroutine is still suspended. The two counters are
      // references to locals of the test, which waits for `finished` before going on.
      [](int n, std::atomic<int>& finished, std::atomic<int>& failures) -> rt::Task<void> {
        auto box = co_await IsolatedZelvat().openBox(std::string(kBox_load));
        std::vector<rt::Task<void>> puts;
        for (int i = 0; i < kPerWorker; ++i)
          puts.push_back(box->put(Key("w" + std::to_string(n) + "-" + std::to_string(i)), Value(n * kPerWorker + i)));
        // Awaited after they have all been made, so the writes of the three workers mix in the
        // storage worker. Each failure is counted and the loop goes on, so one bad put does not
        // hide the others.
        for (auto& p : puts) {
          try {
            co_await p;
          } catch (...) {
            ++failures;
          }
        }
        ++finished;
      }(n, finished, failures).ignoreError();
    });
  }
  ASSERT_TRUE(waitUntil([&] { return finished == 3; }, std::chrono::seconds(60)));
  EXPECT_EQ(failures, 0);
  for (auto& s : seen) ASSERT_TRUE(waitUntil([&] { return s->size() == 3 * kPerWorker; }, std::chrono::seconds(30)));
  for (auto& s : seen) {
    std::set<std::string> keys;
    for (const auto& e : s->copy()) keys.insert(e.key.asString());
    // The number of events alone could hide a lost event behind one sent twice; the number of
    // different keys cannot.
    EXPECT_EQ(keys.size(), size_t(3 * kPerWorker));
  }
  stopWorkers();

  auto reader = worker("main");
  init(reader);
  auto map = awaitOn(reader, []() -> rt::Task<Entries> {
    auto box = co_await IsolatedZelvat().openBox(std::string(kBox_load));
    co_return co_await box->toMap();
  });
  ASSERT_EQ(map.size(), size_t(3 * kPerWorker));
  std::set<std::string> keys;
  for (const auto& [k, v] : map) {
    auto dash = k.asString().find('-');
    // Takes the key apart again: "w2-5" has its dash at 2, which gives n = 2 and i = 5, and the
    // value must be 2 * 10000 + 5 = 20005. A record stored under another's key would show here.
    int n = std::stoi(k.asString().substr(1, dash - 1));
    int i = std::stoi(k.asString().substr(dash + 1));
    EXPECT_EQ(v, Value(n * kPerWorker + i));
    keys.insert(k.asString());
  }
  EXPECT_EQ(keys.size(), size_t(3 * kPerWorker));
}

namespace {
rt::Task<void> putAndFlush(std::string name, int count) {
  auto box = co_await IsolatedZelvat().openBox(name);
  for (int i = 0; i < count; ++i) {
    auto put = box->put(Key(i), Value(i));
    co_await put;
  }
  Entries more;
  // Goes on where the loop stopped, but with string keys: for a count of 20 these are k20 to k24,
  // with the values 20 to 24.
  for (int i = count; i < count + 5; ++i) more.emplace_back(Key("k" + std::to_string(i)), Value(i));
  auto putAll = box->putAll(std::move(more));
  co_await putAll;
  auto flushed = box->flush();
  co_await flushed;
  auto last = box->get(Key("k" + std::to_string(count + 4)));
  Value got = co_await last;
  // Thrown out of the coroutine, so the awaitOn of the test passes it on and the test fails.
  if (!(got == Value(count + 4))) throw std::runtime_error("putAll lost an entry");
}
}  // namespace

TEST_F(StorageWorkerTest, FlushThroughAProxyCompletesWithTheWritesInTheFile) {
  auto main = worker("main");
  init(main);
  awaitOn(main, [] { return putAndFlush("flushed", 20); });
  // Every frame written before the flush is whole in the box file.
  EXPECT_EQ(zelvat_test::verifyFrames(zelvat_test::readFile(dir.path() / "flushed.zelvat"), true), 25);
}

namespace {
// Calls made in one turn travel together; each still gets its own answer.
rt::Task<std::vector<std::string>> manyInOneTurn() {
  auto box = co_await IsolatedZelvat().openBox(std::string("turn"));
  std::vector<rt::Task<void>> puts;
  for (int i = 0; i < 200; ++i) puts.push_back(box->put(Key(i), Value(i)));
  // Far outside the 200 entries, so this call fails in the middle of the turn. The calls around it
  // must still get their own answers.
  auto outOfRange = box->keyAt(1000000);
  auto length = box->length();
  std::vector<std::string> out;
  for (auto& p : puts) co_await p;
  try {
    co_await outOfRange;
    out.push_back("no error");
  } catch (const std::exception& e) {
    out.push_back(e.what());
  }
  int64_t n = co_await length;
  out.push_back(std::to_string(n));
  // Packed calls before and after long-form calls of the same turn keep
  // their places around them.
  std::vector<rt::Task<void>> deletes;
  // Removes keys 0 to 49. Of the 200 entries 150 are left, key 0 answers with its fallback and key
  // 100 still has its value until the clear, which was asked for later.
  for (int i = 0; i < 50; ++i) deletes.push_back(box->deleteKey(Key(i)));
  auto afterDeletes = box->length();
  auto gone = box->get(Key(0), Value("gone"));
  auto kept = box->get(Key(100));
  auto cleared = box->clear();
  auto afterClear = box->get(Key(100), Value("cleared"));
  for (auto& d : deletes) co_await d;
  int64_t left = co_await afterDeletes;
  out.push_back(std::to_string(left));
  Value first = co_await gone;
  out.push_back(first.asString());
  Value hundred = co_await kept;
  out.push_back(std::to_string(hundred.asInt()));
  co_await cleared;
  Value none = co_await afterClear;
  out.push_back(none.asString());
  co_return out;
}

// Puts to an open box around one to a box whose handler is gone, all in
// one turn: only the middle one fails.
rt::Task<std::vector<std::string>> oneFailingCallInATurn() {
  auto open = co_await IsolatedZelvat().openBox(std::string("kept"));
  auto closed = co_await IsolatedZelvat().openBox(std::string("dropped"));
  auto close = IsolatedZelvat().connection()->call("box", "close", Json{{"name", "dropped"}});
  co_await close;
  auto unregister = IsolatedZelvat().connection()->call("zelvat", "unregisterBox", Json{{"name", "dropped"}});
  co_await unregister;
  auto first = open->put(Key("a"), Value("A"));
  // `closed` is a proxy whose handler was removed above, so this put fails between two that share
  // its turn and go to an open box.
  auto failing = failureCode(closed->put(Key("b"), Value("B")));
  auto last = open->put(Key("c"), Value("C"));
  co_await first;
  std::string failure = co_await failing;
  co_await last;
  Value a = co_await open->get(Key("a"));
  Value c = co_await open->get(Key("c"));
  co_return std::vector<std::string>{failure, a.asString() + c.asString()};
}
// One character per call, '+' for answered well and '-' for failed, so that the outcomes of a
// whole turn can be compared as a string.
rt::Task<char> outcome(rt::Task<void> call) {
  try {
    co_await call;
  } catch (const std::exception&) {
    co_return '-';
  }
  co_return '+';
}

// Twenty puts in one turn (one run) to a box whose file may grow by about
// ten frames. Returns which were answered without an error, and which the
// box then holds.
rt::Task<std::vector<std::string>> putsOfOneTurnPastAFileLimit() {
  auto box = co_await IsolatedZelvat().openBox(std::string("limited"));
  struct rlimit old {};
  getrlimit(RLIMIT_FSIZE, &old);
  // A write past the file size limit raises SIGXFSZ, which ends the process by default. Ignored,
  // it lets the write fail with an error that the storage worker can answer with.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Lowers the soft limit and keeps the hard one, so the process may raise it again afterwards.
  // The limit holds for the whole process, and so for the thread of the storage worker too.
  small.rlim_cur = 1300;
  setrlimit(RLIMIT_FSIZE, &small);
  std::vector<rt::Task<char>> puts;
  for (int i = 0; i < 20; ++i)
    puts.push_back(outcome(box->put(Key("k" + std::to_string(i)), Value(std::string(100, 'v')))));
  std::string answered;
  // All answers must be in before the limit is lifted, or late writes would succeed. A failed put
  // comes back as a character, not an exception, so it cannot skip the restoring below.
  for (auto& put : puts) answered += co_await put;
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  std::string held;
  for (int i = 0; i < 20; ++i) {
    Value value = co_await box->get(Key("k" + std::to_string(i)));
    // get() without a fallback gives a null value for an absent key, and none of the values put
    // here is null.
    held += value == Value() ? '-' : '+';
  }
  co_return std::vector<std::string>{answered, held};
}

// A turn with more calls than one run holds: they leave in several runs
// while the turn goes on, and long-form calls among them keep their places.
rt::Task<std::vector<std::string>> manyRunsInOneTurn() {
  auto box = co_await IsolatedZelvat().openBox(std::string("runs"));
  std::vector<rt::Task<void>> puts;
  std::vector<rt::Task<int64_t>> lengths;
  for (int i = 0; i < 3000; ++i) {
    puts.push_back(box->put(Key(i), Value(std::string(100, char('a' + i % 26)))));
    // Asks for the length after 1000, 2000 and 3000 puts. Each answer must count exactly the puts
    // made before it, even when these left in different runs.
    if (i % 1000 == 999) lengths.push_back(box->length());
  }
  auto last = box->get(Key(2999));
  std::vector<std::string> out;
  for (auto& p : puts) co_await p;
  for (auto& l : lengths) out.push_back(std::to_string(co_await l));
  Value v = co_await last;
  out.push_back(v.asString().substr(0, 3));
  co_return out;
}
}  // namespace

TEST_F(StorageWorkerTest, CallsOfOneTurnAreAnsweredOneByOneInOrder) {
  auto main = worker("main");
  init(main);
  auto out = awaitOn(main, [] { return manyInOneTurn(); });
  ASSERT_EQ(out.size(), 6u);
  EXPECT_NE(out[0].find("RangeError"), std::string::npos) << out[0];
  // The length was asked after the 200 puts in the same turn and sees them
  // all; the deletions, gets and clear after it come in their order too.
  EXPECT_EQ(std::vector<std::string>(out.begin() + 1, out.end()),
            (std::vector<std::string>{"200", "150", "gone", "100", "cleared"}));
}

TEST_F(StorageWorkerTest, ATurnOfManyCallsLeavesInSeveralRunsInOrder) {
  auto main = worker("main");
  init(main);
  auto out = awaitOn(main, [] { return manyRunsInOneTurn(); });
  // The last value is made of 'j', since 2999 % 26 is 9.
  EXPECT_EQ(out, (std::vector<std::string>{"1000", "2000", "3000", "jjj"}));
}

TEST_F(StorageWorkerTest, AFailingCallAmongPackedCallsOfOneTurnFailsAlone) {
  auto main = worker("main");
  init(main);
  auto out = awaitOn(main, [] { return oneFailingCallInATurn(); });
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], "no_box_handler: No box handler found for box: dropped");
  EXPECT_EQ(out[1], "AC");
}

TEST_F(StorageWorkerTest, PutsOfOneTurnThatDoNotAllFitAreEachAnsweredForThemselves) {
  auto main = worker("main");
  init(main);
  auto out = awaitOn(main, [] { return putsOfOneTurnPastAFileLimit(); });
  ASSERT_EQ(out.size(), 2u);
  // The first ones fit, the rest fail; the box holds exactly those answered well.
  size_t fitted = out[0].find('-');
  // Has to stop the test: without a '-' the position is npos, and the strings built from it below
  // could not be made.
  ASSERT_NE(fitted, std::string::npos) << out[0];
  EXPECT_GT(fitted, 5u) << out[0];
  // No put may succeed after the first that failed. With 10 fitting, for example, the answer is
  // ten '+' and then ten '-'.
  EXPECT_EQ(out[0], std::string(fitted, '+') + std::string(20 - fitted, '-'));
  EXPECT_EQ(out[1], out[0]);
}

namespace {

// Opens the box in a step of its own, so that what opening costs is not counted in the measurement
// of the put.
rt::Task<void> openLarge() { (void)co_await IsolatedZelvat().openBox("large"); }

// Moves the value out of `held`, so the put holds the only reference.
rt::Task<void> putLarge(std::shared_ptr<Value> held) {
  auto box = co_await IsolatedZelvat().openBox("large");
  // Moving empties the value that the caller's shared pointer still refers to. Resetting `held`
  // alone would not free the bytes, as the caller has its own reference.
  Value value = std::move(*held);
  held.reset();
  auto putting = box->put(Key("large"), std::move(value));
  co_await putting;
}

rt::Task<size_t> readLarge() {
  auto box = co_await IsolatedZelvat().openBox("large");
  auto getting = box->get(Key("large"));
  Value value = co_await getting;
  const auto& bytes = value.asBytes();
  // Checks the size and both ends and returns 0 when something differs, so the test compares one
  // number and the 64 MB need not be copied to the test thread.
  co_return bytes.size() == size_t{64} << 20 && bytes.front() == 'v' && bytes.back() == 'v' ? bytes.size() : 0;
}
}  // namespace

// A large value through the storage worker costs about what it costs the
// engine: a put holds its encoding beside it (it was copied into a run and
// out again, and into a map growing around it), a read the copy the engine
// makes (copied four times more on its way to the caller).
TEST_F(StorageWorkerTest, ALargeValueIsHeldOnceMoreToPutAndToReadBack) {
  constexpr size_t kLarge = size_t{64} << 20;
  {
    auto w = worker("client");
    init(w);
    awaitOn(w, [] { return openLarge(); });
    auto held = std::make_shared<Value>(Value::bytes(std::vector<uint8_t>(kLarge, 'v')));
    // Comes after the value was built, so its 64 MB are in `before` and what is measured is the
    // extra memory. The bound of 1.25 allows 80 MB: one encoding of 64 MB and 16 MB for the rest.
    resetPeakMemory();
    double before = static_cast<double>(residentMemoryKb());
    awaitOn(w, [held] { return putLarge(held); });
    held.reset();
    double put = (static_cast<double>(peakMemoryKb()) - before) * 1024;
    EXPECT_LT(put, 1.25 * kLarge) << put / 1048576 << " MB";
    // Ends the storage worker too, so that the second half has to open the box from its file.
    stopWorkers();
  }
  auto w = worker("client");
  init(w);
  // The box is not opened separately here: readLarge opens it within the measurement, so the bytes
  // of the file count as well.
  resetPeakMemory();
  double before = static_cast<double>(residentMemoryKb());
  EXPECT_EQ(awaitOn(w, [] { return readLarge(); }), kLarge);
  // The file, read once at open, and the value read.
  double read = (static_cast<double>(peakMemoryKb()) - before) * 1024;
  // 2.25 times 64 MB is 144 MB: 64 for the file, 64 for the value and 16 to spare. One more copy
  // on the way to the caller would go over it.
  EXPECT_LT(read, 2.25 * kLarge) << read / 1048576 << " MB";
}
