// The door-intercom actions against an HTTP server on 127.0.0.1 and as DTMF
// in the call.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "call_views_fixture.h"
#include "https_test_server.h"
#include "logging/log.h"
#include "ui/call_screens/call_action_buttons.h"

using namespace call_screens;
using namespace call_views_test;
using namespace std::chrono;

namespace {

// Runs door and light actions through a call's button panel and checks what goes out, as an HTTP
// request or as DTMF, and which toasts come back. run() gives the call a contact holding the
// action, builds a fresh CallActionButtonsModel, starts performDoorAction() and polls the task to
// its end; toasts() then takes and clears what was shown. Work on the context and the panel goes
// through on(), while the test thread waits outside it. mutex_ guards only console_, which the log
// sink fills and console() copies.
class DoorActionsTest : public CallViewsTest {
 protected:
  static void SetUpTestSuite() { pki_ = new nettest::TestPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override {
    CallViewsTest::SetUp();
    nettest::trustAsMakerRoot(pki_->maker.certPath());
    on([this] {
      Log::setConsoleSink([this](const std::string& line) {
        std::lock_guard lock(mutex_);
        console_.push_back(line);
      });
    });
    main_ = connected(1);
  }
  void TearDown() override {
    // The sink holds this fixture's address, so it must be detached before the fixture is
    // destroyed; a later log line would otherwise write into a dead console_.
    on([] { Log::setConsoleSink(nullptr); });
    nettest::forgetMakerRoot();
    CallViewsTest::TearDown();
  }

  // Runs the action of a door contact; waits (real time, bounded) for it.
  void run(const std::string& action, bool light = false) {
    on([&] {
      // Only the action under test is filled in and the other stays empty, so a light test cannot
      // pass by running the door action.
      main_->remoteInfo.contact =
          std::make_shared<TestContact>(light ? doorContact("", action) : doorContact(action, ""));
    });
    auto task = on([&] {
      panel_ = std::make_shared<CallActionButtonsModel>(context, main_, nullptr);
      return panel_->performDoorAction(light);
    });
    auto end = steady_clock::now() + seconds(20);
    while (!on([&] { return task.isDone(); }) && steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(5));
    // A fatal failure here leaves run() only; the calling test goes on with its next line.
    ASSERT_TRUE(on([&] { return task.isDone(); }));
    // The panel is dropped only after the task is done, since an action whose panel is gone shows
    // no toast.
    on([&] { panel_.reset(); });
  }
  // The toasts so far; their banners then close, so the same text may come again.
  std::vector<std::string> toasts() {
    auto out = on([&] {
      // Copy and clear happen in one step, so each call returns just the toasts since the call
      // before.
      auto shown = context.toasts;
      context.toasts.clear();
      return shown;
    });
    advance(seconds(5));
    return out;
  }
  std::vector<std::string> console() {
    std::lock_guard lock(mutex_);
    return console_;
  }

  static inline nettest::TestPki* pki_ = nullptr;
  UiCallPtr main_;
  std::shared_ptr<CallActionButtonsModel> panel_;
  std::mutex mutex_;
  std::vector<std::string> console_;
};

}  // namespace

TEST_F(DoorActionsTest, HttpRequestsAsWrittenAndStatusLimits) {
  // 399 is the highest status that must still count as success. A path without a route, such as
  // /missing, gives the 404 of the failure cases.
  nettest::HttpsTestServer server(pki_->good,
                                  {{"/Open", {{"status", 200}}}, {"/light", {{"status", 399}, {"reason", "Odd"}}}},
                                  dir.path(), 0, true);
  // Blanks around the action and an upper-case scheme must not matter, while path and query have
  // to arrive exactly as written.
  run("  HTTP://127.0.0.1:" + std::to_string(server.port()) + "/Open?Key=Ab  ");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["path"], "/Open") << "the path keeps its case";
  EXPECT_EQ(requests[0]["query"], "Key=Ab");
  EXPECT_TRUE(toasts().empty());

  run("http://127.0.0.1:" + std::to_string(server.port()) + "/missing");
  EXPECT_EQ(toasts(), (std::vector<std::string>{"Could not open door"})) << "404";
  run("http://127.0.0.1:" + std::to_string(server.port()) + "/light", true);
  EXPECT_TRUE(toasts().empty()) << "399 is no failure";
  run("http://127.0.0.1:" + std::to_string(server.port()) + "/missing", true);
  EXPECT_EQ(toasts(), (std::vector<std::string>{"Could not switch on light"}));
}

TEST_F(DoorActionsTest, DtmfAndFaultyActions) {
  forgetSent();
  // Without an HTTP scheme the text is sent as DTMF: 12AB# goes out as one operation with its
  // letters in lower case.
  run("12AB#");
  auto dtmf = callOps("dtmf");
  ASSERT_EQ(dtmf.size(), 1u);
  EXPECT_EQ(dtmf[0]["digits"], "12ab#");
  EXPECT_TRUE(toasts().empty());
  // A blank between the digits makes the code invalid. The toast appears and nothing is sent,
  // which the unchanged count of 1 at the end confirms.
  run("1 2");
  EXPECT_EQ(toasts(), (std::vector<std::string>{"Could not open door"}));
  run("");
  EXPECT_EQ(toasts(),
            (std::vector<std::string>{"Could not open door since no function code has been defined in contact."}));
  // Blanks alone count as no code, just like the empty action above.
  run("   ", true);
  EXPECT_EQ(toasts(),
            (std::vector<std::string>{"Could not switch on light since no function code has been defined in contact."}));
  EXPECT_EQ(callOps("dtmf").size(), 1u);
}

TEST_F(DoorActionsTest, RefusedConnectionShowsTheFailure) {
  int port = nettest::unusedPort();
  // The connection fails before there is any status, and the user sees the same toast as for a
  // 404.
  run("http://127.0.0.1:" + std::to_string(port) + "/open");
  EXPECT_EQ(toasts(), (std::vector<std::string>{"Could not open door"}));
  run("http://[not a host/open");
  EXPECT_EQ(toasts(), (std::vector<std::string>{"Could not open door"})) << "no valid URI";
  for (const auto& line : console()) EXPECT_EQ(line.find("SEVERE"), std::string::npos) << line;
}

TEST_F(DoorActionsTest, NoToastOnceThePanelIsGone) {
  nettest::HttpsTestServer server(pki_->good, {{"/slow", {{"status", 500}, {"delayMs", 300}}}}, dir.path(), 0, true);
  on([&] { main_->remoteInfo.contact = std::make_shared<TestContact>(doorContact(server.url("/slow", "127.0.0.1"))); });
  auto task = on([&] {
    panel_ = std::make_shared<CallActionButtonsModel>(context, main_, nullptr);
    return panel_->performDoorAction(false);
  });
  // The panel goes while the server still holds back its answer for 300 ms. The task must still
  // finish, but the 500 that would otherwise give a toast shows none.
  on([&] { panel_.reset(); });
  auto end = steady_clock::now() + seconds(20);
  while (!on([&] { return task.isDone(); }) && steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(5));
  ASSERT_TRUE(on([&] { return task.isDone(); }));
  EXPECT_TRUE(toasts().empty());
}
