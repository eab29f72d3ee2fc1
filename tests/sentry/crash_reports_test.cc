#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "app/init_helper.h"
#include "app/start_hooks.h"
#include "config/general_settings.h"
#include "helper/preferences.h"
#include "https_test_server.h"
#include "logging/logger.h"
#include "memory_config_box.h"
#include "sentry/crash_report_client.h"
#include "sentry/sentry_manager.h"
#include "temp_home.h"
#include "worker_test_util.h"

namespace {

using namespace std::chrono_literals;
using sentry::CrashReportClient;
using sentry::SentryManager;

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

Json storeRoute(int delayMs = 0) {
  return Json{{"/api/42/store/", {{"status", 200}, {"body", "{\"id\":\"1\"}"}, {"delayMs", delayMs}}}};
}

std::string header(const Json& request, const std::string& name) {
  for (const auto& pair : request["headers"]) {
    std::string n = pair[0];
    std::transform(n.begin(), n.end(), n.begin(), ::tolower);
    if (n == name) return pair[1];
  }
  return "";
}

// The switch on a main worker over an in-memory config box; the client
// posts to a server of the test's CA.
class CrashReportsTest : public nettest::MakerRootTest {
 protected:
  void SetUp() override {
    MakerRootTest::SetUp();
    installMemoryConfig(*main, store);
    runOn(*main, [this] {
      SentryManager::installHooks();
      logging::setWorkerRecordSink([this](const logging::LogRecord& r) {
        std::lock_guard lock(logMutex);
        logged.push_back(r);
      });
    });
  }
  void TearDown() override {
    runOn(*main, [] {
      CrashReportClient::shutdown();
      SentryManager::resetInstance();
    });
    MakerRootTest::TearDown();
  }

  void serve(const nettest::IssuedCert& cert, Json routes = storeRoute()) {
    server = std::make_unique<nettest::HttpsTestServer>(cert, routes, work.path());
    Preferences::setString(sentry::kDsnPreferenceKey,
                           "https://" + std::string(kKey) + "@127.0.0.1:" + std::to_string(server->port()) + "/42");
  }

  void consent(bool on) {
    GeneralSettings settings;
    settings.reportSentry = on;
    store->put(GeneralSettings::kInnerMapName, ConfigValue(settings));
    ASSERT_TRUE(waitUntil([&] { return runOn(*main, [] { return SentryManager::instance().reportsOn(); }) == on; }));
  }
  void startSwitch(bool on) {
    GeneralSettings settings;
    settings.reportSentry = on;
    store->put(GeneralSettings::kInnerMapName, ConfigValue(settings));
    // As lateInit makes it.
    runOn(*main, [] { callHook(appHooks().createCrashReporterSwitch, "crash reporter"); });
    awaitOn(*main, [] { return SentryManager::instance().ready(); });
  }
  void crash(const std::string& error, const std::string& stack = "") {
    runOn(*main, [error, stack] { reportCrash(error, stack); });
  }
  bool started() {
    return runOn(*main, [] { return SentryManager::instance().clientStarted(); });
  }
  size_t requests() { return server->requests().size(); }
  int count(const std::string& message) {
    std::lock_guard lock(logMutex);
    return static_cast<int>(
        std::count_if(logged.begin(), logged.end(), [&](const auto& r) { return r.message == message; }));
  }

  TempHome home;
  TempDir work;
  std::mutex logMutex;
  std::vector<logging::LogRecord> logged;
  std::shared_ptr<MemoryConfigStore> store = std::make_shared<MemoryConfigStore>();
  std::unique_ptr<nettest::HttpsTestServer> server;
  ScopedWorker main{"main"};  // ends first
};

TEST_F(CrashReportsTest, WithoutConsentFromTheStartNothingIsEverSent) {
  serve(pki_->good);
  startSwitch(false);
  for (int i = 0; i < 3; i++) crash("boom " + std::to_string(i));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(requests(), 0u);
  EXPECT_FALSE(started());
  EXPECT_FALSE(runOn(*main, [] { return CrashReportClient::current() != nullptr; }));
  EXPECT_EQ(count("sentry reports are now on"), 0);
}

// The type is read off the error's text, which can hold what a peer wrote:
// a name of 100 KB is read in one pass (a std::regex overflowed the stack).
TEST_F(CrashReportsTest, ErrorTypesAreReadOffTheTextInOnePass) {
  serve(pki_->good);
  startSwitch(false);
  consent(true);
  ASSERT_TRUE(waitUntil([&] { return started(); }));
  const std::string longName(100000, 'A');
  const std::vector<std::pair<std::string, std::string>> cases{
      {"RuntimeError: boom", "RuntimeError"},
      {"std::out_of_range: vector", "std::out_of_range"},
      {"a.b::c:: two colons", "a.b::c:"},
      {"no type here", "Error"},
      {"1Error: starts with a digit", "Error"},
      {": nothing before", "Error"},
      {longName + ": long", longName},
      {longName, "Error"},
      {std::string(100000, ':'), "Error"},
  };
  for (const auto& [text, type] : cases) crash(text);
  ASSERT_TRUE(waitUntil([&] { return requests() == cases.size(); }, 10s)) << requests();
  for (std::size_t i = 0; i < cases.size(); i++) {
    Json event = Json::parse(server->requests()[i]["body"].get<std::string>());
    Json exception = event["exception"]["values"][0];
    EXPECT_EQ(exception["type"].get<std::string>().substr(0, 40), cases[i].second.substr(0, 40)) << i;
    EXPECT_EQ(exception["type"].get<std::string>().size(), cases[i].second.size()) << i;
  }
}

TEST_F(CrashReportsTest, ConsentStartsTheClientOnceAndGatesEveryEvent) {
  serve(pki_->good);
  startSwitch(false);
  consent(true);
  ASSERT_TRUE(waitUntil([&] { return started(); }));
  EXPECT_EQ(count("sentry reports are now on"), 1);
  auto* client = runOn(*main, [] { return CrashReportClient::current(); });
  ASSERT_NE(client, nullptr);

  crash("RuntimeError: the first", "frame_c\nframe_b\nframe_a");
  ASSERT_TRUE(waitUntil([&] { return requests() == 1; }, 5s));
  Json request = server->requests()[0];
  EXPECT_EQ(request["method"], "POST");
  EXPECT_EQ(request["path"], "/api/42/store/");
  EXPECT_EQ(request["query"], "");
  EXPECT_NE(header(request, "x-sentry-auth").find(std::string("sentry_key=") + kKey), std::string::npos);
  Json event = Json::parse(request["body"].get<std::string>());
  EXPECT_TRUE(std::regex_match(event["event_id"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(event["release"], "1.6.2");
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["contexts"]["os"]["name"], "Linux");
  EXPECT_FALSE(event["timestamp"].get<std::string>().empty());
  Json exception = event["exception"]["values"][0];
  EXPECT_EQ(exception["type"], "RuntimeError");
  EXPECT_EQ(exception["value"], "RuntimeError: the first");
  EXPECT_EQ(exception["stacktrace"]["frames"][0]["function"], "frame_a");
  EXPECT_EQ(exception["stacktrace"]["frames"].size(), 3u);
  // The key is in the header only.
  EXPECT_EQ(request["body"].get<std::string>().find(kKey), std::string::npos);
  {
    std::lock_guard lock(logMutex);
    for (const auto& r : logged) EXPECT_EQ(r.message.find(kKey), std::string::npos) << r.message;
  }

  consent(false);
  EXPECT_EQ(count("sentry reports are now off"), 1);
  crash("dropped while off");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(requests(), 1u);

  consent(true);
  EXPECT_EQ(runOn(*main, [] { return CrashReportClient::current(); }), client);  // no second start
  crash("the second");
  ASSERT_TRUE(waitUntil([&] { return requests() == 2; }, 5s));
  std::string second = server->requests()[1]["body"];
  EXPECT_NE(second.find("the second"), std::string::npos);
  for (const auto& r : server->requests()) {
    EXPECT_EQ(r["body"].get<std::string>().find("dropped while off"), std::string::npos);
  }
}

TEST_F(CrashReportsTest, SecretsInErrorsArriveMasked) {
  serve(pki_->good);
  startSwitch(true);
  ASSERT_TRUE(waitUntil([&] { return started(); }));
  crash("login failed for https://alice:hunter2@pbx.example/x password=hunter2", "at login(password=hunter2)");
  ASSERT_TRUE(waitUntil([&] { return requests() == 1; }, 5s));
  std::string body = server->requests()[0]["body"];
  EXPECT_EQ(body.find("hunter2"), std::string::npos) << body;
  EXPECT_NE(body.find("***"), std::string::npos) << body;
}

TEST_F(CrashReportsTest, ErrorsOfTheSipWorkerNeverArrive) {
  serve(pki_->good);
  startSwitch(true);
  ASSERT_TRUE(waitUntil([&] { return started(); }));
  ScopedWorker pj("pj");
  runOn(*pj, [] {
    installErrorHooks(IsolateId::pj);
    // Even hooks set there by mistake reach no client.
    SentryManager::installHooks();
  });
  (*pj)->post([] { throw std::runtime_error("SIP worker failure"); });
  runOn(*pj, [] { reportCrash("SIP worker failure", ""); });
  crash("main worker failure");
  ASSERT_TRUE(waitUntil([&] { return requests() == 1; }, 5s));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(requests(), 1u);
  EXPECT_NE(server->requests()[0]["body"].get<std::string>().find("main worker failure"), std::string::npos);
}

TEST_F(CrashReportsTest, AnErrorEscapingAMainWorkerJobIsReported) {
  serve(pki_->good);
  startSwitch(true);
  ASSERT_TRUE(waitUntil([&] { return started(); }));
  runOn(*main, [] { installErrorHooks(IsolateId::main); });
  (*main)->post([] { throw std::logic_error("escaped a job"); });
  ASSERT_TRUE(waitUntil([&] { return requests() == 1; }, 5s));
  EXPECT_NE(server->requests()[0]["body"].get<std::string>().find("escaped a job"), std::string::npos);
}

TEST_F(CrashReportsTest, AServerOfAnotherCaIsRefused) {
  serve(pki_->strangerSigned);
  startSwitch(true);
  ASSERT_TRUE(waitUntil([&] { return started(); }));
  crash("never delivered");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(requests(), 0u);
}

TEST_F(CrashReportsTest, AnErrorLoopCannotFlood) {
  serve(pki_->good, storeRoute(100));
  startSwitch(true);
  ASSERT_TRUE(waitUntil([&] { return started(); }));
  runOn(*main, [] {
    for (int i = 0; i < 100; i++) reportCrash("loop " + std::to_string(i), "");
  });
  ASSERT_TRUE(waitUntil([&] { return requests() >= CrashReportClient::kMaxQueued; }, 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_LE(requests(), CrashReportClient::kMaxQueued + 1);
}

TEST_F(CrashReportsTest, WithoutAnEndpointNothingIsSent) {
  // The build's default is empty; no preference set.
  startSwitch(true);
  ASSERT_TRUE(waitUntil([&] { return started(); }));
  crash("nowhere to go");
  consent(false);
  consent(true);
  EXPECT_EQ(count("no crash report endpoint set, reports are not sent"), 1);
}

TEST(CrashReportDsn, OnlyWellFormedEndpointsAreTaken) {
  auto good = sentry::Dsn::parse(std::string("https://") + kKey + "@reports.example:8443/1234");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->storeUrl(), "https://reports.example:8443/api/1234/store/");
  EXPECT_EQ(good->storeUrl().find(kKey), std::string::npos);
  for (std::string bad : {std::string("http://") + kKey + "@reports.example/1", std::string("https://reports.example/1"),
                          std::string("https://ABCDEF0123456789abcdef0123456789@reports.example/1"),
                          std::string("https://abc@reports.example/1"), std::string("https://") + kKey + "@reports.example/x",
                          std::string("https://") + kKey + "@reports.example/1?x=2", std::string("")}) {
    EXPECT_FALSE(sentry::Dsn::parse(bad)) << bad;
  }
}

}  // namespace
