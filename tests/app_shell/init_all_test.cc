// The per-worker start-up on real workers, without an engine library and
// without a secret service (the store answers at once that it has no box):
// initAll once per worker, the legal notices, lateInit going on past a
// failing step, the notice texts in the worker's language, and the SIP
// worker's start taking a "callControlPort" that someone else holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "app/init_helper.h"
#include "app/license_registry.h"
#include "app/localized_messages.h"
#include "app/start_hooks.h"
#include "helper/boot_timing.h"
#include "l10n/s.h"
#include "logging/log_central.h"
#include "recording_context.h"
#include "runtime/ports.h"
#include "store_test_util.h"
#include "temp_home.h"
#include "worker_test_util.h"

namespace {

// Reads the log on the worker that owns it. Before that worker's log is set up the text is empty,
// so a caller may poll from the moment the worker exists.
std::string logOf(const std::shared_ptr<rt::Worker>& worker, IsolateId id) {
  return runOn(worker, [id] {
    std::string text;
    if (!LogCentral::instance().isInitialized()) return text;
    for (const auto& line : LogCentral::instance()[id].lines()) text += line + "\n";
    return text;
  });
}

// The search goes on one character after each hit, so overlapping hits count too: "aa" is in "aaa"
// twice.
int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// Gives each test a fresh home, box folder and worker, so the once-per-worker state of initAll
// starts unset.
class InitAll : public ::testing::Test {
 protected:
  void TearDown() override {
    // The test's worker is stopped and joined before the storage worker, so nothing on it can
    // still be using the store. The folders go later, with the members.
    worker->stop();
    worker->join();
    store_test::stopStorageWorker();
  }
  TempHome home;
  TempDir boxes;
  std::shared_ptr<rt::Worker> worker = rt::Worker::spawn("pj");
};

TEST_F(InitAll, RunsOncePerWorkerAndRegistersTheNotices) {
  std::string base = boxes.path().string();
  awaitOn(worker, [base] { return initAll(IsolateId::pj, base); });
  EXPECT_TRUE(runOn(worker, [] { return initDone(); }));
  // The second call has to return early: the log then holds one line of each kind, and the
  // registry still has one collector instead of two.
  awaitOn(worker, [base] { return initAll(IsolateId::pj, base); });
  std::string log = logOf(worker, IsolateId::pj);
  EXPECT_EQ(count(log, "initAll was called!"), 1) << log;
  EXPECT_EQ(count(log, "initAll quit, initDone was true"), 1) << log;
  EXPECT_EQ(runOn(worker, [] { return LicenseRegistry::instance().collectorCount(); }), 1u);
  auto notices = awaitOn(worker, [] { return LicenseRegistry::instance().collect(); });
  std::vector<std::string> names;
  for (const auto& n : notices) {
    ASSERT_EQ(n.packages.size(), 1u);
    names.push_back(n.packages[0]);
    // A length above 100 tells a real notice text from a bare title or an empty asset.
    EXPECT_GT(n.text.size(), 100u) << n.packages[0];
  }
  EXPECT_EQ(names.size(), 12u);
  for (const char* name : {"liblinphone", "gtkmm", "glib", "openssl", "curl", "gstreamer"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
}

TEST_F(InitAll, LateInitLogsAFailingStepAndRunsTheNext) {
  std::string base = boxes.path().string();
  awaitOn(worker, [base] { return initAll(IsolateId::pj, base); });
  // Shared pointers, because the hooks keep these lists while they run on the worker, and the test
  // reads them there afterwards.
  auto order = std::make_shared<std::vector<std::string>>();
  auto reported = std::make_shared<std::vector<std::string>>();
  runOn(worker, [order, reported] {
    auto& hooks = appHooks();
    // Throws straight from the call, while the notifications hook below throws inside a coroutine:
    // the two ways a step can fail.
    hooks.createHeadsetHook = [] { throw std::runtime_error("hook broke"); };
    hooks.createHidHeadsetController = [order] { order->push_back("hid"); };
    // The co_return is never reached, but it makes this lambda a coroutine. Its exception is
    // therefore stored in the task and comes out where lateInit awaits it, not at the call.
    hooks.initNotifications = [order](LocalizedMessages texts) -> rt::Task<void> {
      order->push_back("notifications " + texts.actionDecline);
      throw std::runtime_error("no notification service");
      co_return;
    };
    hooks.createCrashReporterSwitch = [order] { order->push_back("crash reporter"); };
    hooks.reportCrash = [reported](const std::string& error, const std::string&) { reported->push_back(error); };
  });
  // Captured by reference below, so it must live until awaitOn returns.
  RecordingContext context;
  awaitOn(worker, [&context] { return lateInit(context); });
  runOn(worker, [order, reported] {
    // The headset hook leaves no entry because it throws at once; the notifications hook adds its
    // entry before it throws. "Reject" shows that the texts were already loaded in English when
    // they were handed over.
    EXPECT_EQ(*order, (std::vector<std::string>{"hid", "notifications Reject", "crash reporter"}));
    ASSERT_EQ(reported->size(), 2u);
    EXPECT_NE((*reported)[0].find("hook broke"), std::string::npos);
    std::vector<std::string> steps;
    for (const auto& t : BootTiming::instance().steps()) steps.push_back(t.name);
    // Failing steps add no boot steps and remove none: the two recorded before the hooks stay as
    // they are.
    EXPECT_EQ(steps, (std::vector<std::string>{"lateInit start", "created locale"}));
    // Drops the test's lambdas, and with them their shares of the two lists, on the worker that
    // holds the hooks.
    appHooks() = AppHooks{};
  });
  std::string log = logOf(worker, IsolateId::pj);
  EXPECT_EQ(count(log, "lateInit: headset hook: "), 1) << log;
  EXPECT_EQ(count(log, "lateInit: notifications: "), 1) << log;
}

TEST(GetWithLocale, NoticeTextsInTheWorkersLanguageKeepTheirPlaceholders) {
  ScopedWorker w("main");
  runOn(*w, [] {
    S::load("en_US");
    LocalizedMessages en = getWithLocale(S::current());
    EXPECT_EQ(en.callFromTemplate, "Call from {remote}");
    EXPECT_EQ(en.newMessagesInXChatsTemplate, "{unreadMessages} new messages in {unreadChats} chats");
    S::load("de_DE");
    LocalizedMessages de = getWithLocale(S::current());
    // Different texts prove that the second load took effect; the placeholder must survive
    // translation because it is filled in by its name.
    EXPECT_NE(de.callFromTemplate, en.callFromTemplate);
    EXPECT_NE(de.callFromTemplate.find("{remote}"), std::string::npos);
    EXPECT_EQ(startMessageForCurrentLocale().languageCode, "de");
    EXPECT_EQ(startMessageForCurrentLocale().countryCode, std::optional<std::string>("DE"));
  });
}

TEST(InitPjIsolate, TakesOverATakenCallControlPortAndTheWorkerOutlivesItsCrash) {
  TempHome home;
  TempDir boxes;
  // Claims the name for a port that nobody serves, so the start below meets a name that is already
  // taken.
  ASSERT_TRUE(rt::registerPortWithName(rt::SendPort(424242), "callControlPort"));
  ScopedWorker main("main");
  // Made on the main worker and deleted there at the end, so it is created and destroyed on one
  // thread.
  auto* port = runOn(*main, [] { return new rt::ReceivePort([](Json) {}); });
  auto started = std::chrono::steady_clock::now();
  std::string base = boxes.path().string();
  rt::SendPort mine = port->sendPort();
  auto pj = awaitOn(*main, [mine, base] { return initPjIsolate(mine, base); });
  // At least 200 ms must pass: the start gives the present holder some time before it takes the
  // name over.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
  EXPECT_EQ(rt::lookupPortByName("callControlPort"), mine);
  // No engine library here: the start fails, is logged, and the worker lives.
  ASSERT_TRUE(waitUntil([&] { return count(logOf(pj, IsolateId::pj), "Unexpected crash: ") == 1; }))
      << logOf(pj, IsolateId::pj);
  // A plain task still gets its answer after the logged crash, so the worker's loop has survived
  // it.
  EXPECT_EQ(runOn(pj, [] { return 7; }), 7);
  // Runs on the SIP worker itself and so has to come before stop, after which the worker takes no
  // more work.
  runOn(pj, [] { stopPjIsolate(); });
  pj->stop();
  pj->join();
  // Names outlive the test body, so this one is freed for later tests, and before the port it
  // points to is deleted.
  rt::removePortNameMapping("callControlPort");
  runOn(*main, [port] { delete port; });
  store_test::stopStorageWorker();
}

}  // namespace
