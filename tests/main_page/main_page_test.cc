// The main page's state on call control over the test's "pjsipPort", the
// real store (private keyring: with_keyring.sh), the virtual clock and a
// real HTTPS provisioning service on 127.0.0.1.
#include <gtest/gtest.h>

#include <fstream>

#include "call_control_fixture.h"
#include "config/message_data.h"
#include "config/provisioning_section.h"
#include "config/pui_settings.h"
#include "config/stored_adapters.h"
#include "contacts/nr_search.h"
#include "desktop/window_facility.h"
#include "helper/boot_timing.h"
#include "helper/path_helper.h"
#include "helper/zelvat_helper.h"
#include "https_test_server.h"
#include "provisioning/contact_image_sweep.h"
#include "provisioning/service_settings.h"
#include "recording_context.h"
#include "ui/elements/clipboard_notify.h"
#include "ui/elements/toast.h"
#include "ui/main_page/app_links.h"
#include "ui/main_page/my_home_page_state.h"

namespace main_page_test {

using namespace std::chrono_literals;
using notifications::NotificationType;
using pj::PjInvState;

// The body is stored as serialised text, not as a nested JSON object, so the route holds exactly
// the characters the server sends back with status 200.
Json jsonAnswer(const Json& body) {
  return {{"status", 200}, {"headers", {{"Content-Type", "application/json; charset=utf-8"}}}, {"body", body.dump()}};
}

Json identityDoc(const std::string& user) {
  return {{"identity", {{"username", user}, {"password", "sip-" + user}, {"domain", "pbx.example"}}}};
}

// A runner that does not know the method.
rt::Task<MethodReply> noRunnerMethod() { co_return MethodReply::notImplemented(); }

// What the page asked of the desktop, touched on the worker.
struct Desktop {
  // Jobs the page hands to afterNextFrame wait here, and no frame passes by itself. A test
  // therefore decides with runFrames() whether a call ends before or after the frame in which the
  // page would react to it.
  std::vector<std::function<void()>> frames;
  int setupPushes = 0;
  // The callback that came with the latest setup push. Calling it stands for the user closing the
  // setup page, so it is empty until the page has pushed one.
  std::function<void()> setupClosed;
  int focused = 0;
  int popups = 0;
  int missedDismissed = 0;
  // Method name and argument text of each runner call, in order. An argument that is not a string
  // is recorded as "", so an empty second field does not tell an empty text from another type.
  std::vector<std::pair<std::string, std::string>> runner;
};

class MainPageTest : public call_control_test::CallControlTest {
 protected:
  // One set of test certificates serves the whole suite. The static pointer owns it, and the
  // suite's teardown deletes it and sets it to null.
  static void SetUpTestSuite() { pki_ = new nettest::TestPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  // The trusted root and the host variable are set before the base set-up runs, so whatever that
  // starts already finds them. The port is left to serve(), since it is known only once a server
  // listens.
  void SetUp() override {
    nettest::trustAsMakerRoot(pki_->maker.certPath());
    setenv(provisioning::kProvisioningHostEnv, "localhost", 1);
    CallControlTest::SetUp();
  }
  // The order matters: the page goes first, while the worker still runs and the objects its
  // callbacks write to still exist. The server follows, then the base fixture with its worker. The
  // null check covers a set-up that ended before there was a worker.
  void TearDown() override {
    if (worker) {
      on([this] { page.reset(); });
    }
    server.reset();
    CallControlTest::TearDown();
    nettest::forgetMakerRoot();
    // Environment variables belong to the whole process, so without this the next test would
    // inherit the port of a server that is already gone.
    unsetenv(provisioning::kProvisioningHostEnv);
    unsetenv(provisioning::kProvisioningPortEnv);
  }

  // May be called again within a test: the new server replaces the old one and the port variable
  // follows it. A page must be made after this call to reach the right port from its first
  // request.
  void serve(const Json& routes) {
    server = std::make_unique<nettest::HttpsTestServer>(pki_->good, routes, work.path());
    setenv(provisioning::kProvisioningPortEnv, std::to_string(server->port()).c_str(), 1);
  }
  // Saves any settings section through the real CfgTools::store and returns when the worker has
  // finished the task. It returns void because the ASSERT macros of GoogleTest need that.
  template <class Section>
  void store(Section section) {
    ASSERT_TRUE(awaitOn(**worker, [section] { return CfgTools::store(section); }));
  }
  // These credentials are what makes the boot ask the provisioning service, so a test that calls
  // this also needs serve() for the answer.
  void storeCredentials() {
    Provisioning p;
    p.username = "prov-user";
    p.password = "prov-pw";
    store(p);
  }
  void storeIdentity(const std::string& user, const std::string& domain) {
    Identity identity;
    identity.username = user;
    identity.domain = domain;
    store(identity);
  }
  // The first list is the initial one; later ones are changes applied 2 s later.
  void network(ConnectivityList list) {
    // The two seconds run on the virtual clock, so a change stays pending until the test calls
    // advance(2s), however long it waits in real time.
    on([this, list] { connectivity->listener(list); });
  }

  // Starts from the default services and replaces those that would touch the desktop with ones
  // that write into the fixture's record. Everything happens in one worker call, so the page is
  // built and started on the thread where it lives, and the boot is already under way on return.
  // Settings, files and the network list have to be prepared before.
  void makePage(std::optional<int> lastTab = std::nullopt) {
    std::string dirText = work.path().string();
    on([this, lastTab, dirText] {
      HomeServices s = HomeServices::defaults();
      s.showAndFocusWindow = [this] { desktop.focused++; };
      s.popupFromHidden = [this] { desktop.popups++; };
      s.afterNextFrame = [this](std::function<void()> job) { desktop.frames.push_back(std::move(job)); };
      s.pushSetupPage = [this](std::function<void()> closed) {
        desktop.setupPushes++;
        desktop.setupClosed = std::move(closed);
      };
      s.dismissMissedCallNotification = [this] { desktop.missedDismissed++; };
      // Records the call and then answers like a runner without that method, so the tests see what
      // was asked without needing a native side to answer.
      s.invokeRunner = [this](std::string method, ChannelValue arg) {
        const auto* text = std::get_if<std::string>(&arg);
        desktop.runner.emplace_back(method, text ? *text : "");
        return noRunnerMethod();
      };
      // The page looks for local provisioning files in this folder, which is the test's own
      // temporary one. A file written to work.path() before makePage() is thus found, and one
      // lying in the real working directory is not.
      s.workingDirectory = dirText;
      page = std::make_unique<MyHomePageState>(context, lastTab, std::move(s));
      page->initState();
    });
  }
  // Real threads answer the provisioning: wait in real time.
  bool waitFor(std::function<bool()> condition, std::chrono::milliseconds limit = 10s) {
    // The condition is evaluated on the worker at each try, so it may read the page, the context
    // and the desktop record without a lock. The limit is real time; the virtual clock does not
    // move while this waits.
    return waitUntil([&] { return on(condition); }, limit);
  }
  bool booted() {
    return waitFor([this] { return !page->booting(); });
  }
  // The kinds sent to the SIP worker, only those given.
  std::vector<std::string> sentKinds(std::set<std::string> kinds) {
    // Sending order and repeats are kept. Comparing the result with a two-element list therefore
    // checks that both messages went out, in that order, and neither of them twice.
    std::vector<std::string> out;
    for (const auto& m : sentMessages()) {
      std::string what = m.value("what", "");
      if (kinds.count(what)) out.push_back(what);
    }
    return out;
  }
  // Counts the entries of that name instead of looking for one, so a step that was run twice shows
  // as 2 and fails a comparison with 1.
  int bootSteps(const std::string& name) {
    return on([name] {
      int n = 0;
      for (const auto& step : BootTiming::instance().steps()) n += step.name == name;
      return n;
    });
  }
  Screen screen() {
    return on([this] { return page->currentScreen(); });
  }
  // The list is emptied before any job runs, so a job that asks for another frame lands in the new
  // list and waits for the next runFrames(). Each job gets a worker call of its own, and the empty
  // call at the end gives work they queued a turn before the test looks at the screen.
  void runFrames() {
    auto jobs = on([this] { return std::exchange(desktop.frames, {}); });
    for (auto& job : jobs) on(job);
    on([] {});
  }
  // The task is not awaited and its error is dropped. The tests read the screen right after this
  // returns, so they rely on the switch taking effect within the worker call that starts it.
  void switchTo(Screen target, MyHomePageState::SwitchArgs args = {}) {
    on([this, target, args] {
      auto switching = page->switchToScreen(target, args);
      switching.ignoreError();
    });
  }
  // The page has ended booting (no credentials, no file, an identity:
  // at once) and the account registered.
  void bootAndRegister() {
    // The page must already exist. Booting is waited for first, so the registration reaches a page
    // that has finished its own start and can show the screens that need an account.
    ASSERT_TRUE(booted());
    registered();
  }

  static inline nettest::TestPki* pki_ = nullptr;
  // Declared before the server, which was given this path, so the folder is removed only after the
  // server is gone. The context and the desktop record likewise stand before the page, because
  // members are destroyed in reverse order.
  TempDir work;
  std::unique_ptr<nettest::HttpsTestServer> server;
  RecordingContext context;  // touched on the worker
  Desktop desktop;           // touched on the worker
  std::unique_ptr<MyHomePageState> page;
};

// ------------------------------------------------------------------ boot

TEST_F(MainPageTest, StoredCredentialsProvisionAndBootWithoutSetup) {
  serve({{"/provdata/", jsonAnswer(identityDoc("1001"))}});
  storeCredentials();
  network({ConnectivityKind::ethernet});
  makePage();
  ASSERT_TRUE(booted());
  // The page announces the end of provisioning before its lifecycle state. The unusual spelling is
  // the one in the message itself, and the comparison depends on it.
  EXPECT_EQ(sentKinds({"provisoningDone", "appState"}), (std::vector<std::string>{"provisoningDone", "appState"}));
  EXPECT_EQ(on([this] { return desktop.setupPushes; }), 0);
  EXPECT_EQ(server->requests().size(), 1u);
  // Polled rather than read once, because the page may learn of the newly stored identity a little
  // after booting has ended.
  EXPECT_TRUE(waitFor([this] { return page->getIdentity().username == "1001"; }));
  EXPECT_EQ(bootSteps("initState"), 1);
  EXPECT_EQ(bootSteps("provisioningDone"), 1);
  // The general setting logPjToFile (false when unset) goes to the SIP worker.
  auto log = sentOf("logPjToFile");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["on"], false);
}

// Without a network the boot waits; the change's start does nothing, its
// application with a network runs the decision once more.
TEST_F(MainPageTest, NoNetworkWaitsForTheAppliedChange) {
  // An array answers successive requests in turn: the first run gets status 500, the second the
  // identity. With an empty network list the failure shows the no-network toast, and the page
  // neither opens the setup nor ends booting.
  Json failThenAnswer = Json::array({{{"status", 500}, {"body", "no"}}, jsonAnswer(identityDoc("1002"))});
  serve({{"/provdata/", failThenAnswer}});
  storeCredentials();
  network({});
  makePage();
  std::string noNetwork = on([] { return S::current().noNetwork(); });
  ASSERT_TRUE(waitFor([&] { return context.toasts == std::vector<std::string>{noNetwork}; }));
  EXPECT_EQ(on([this] { return desktop.setupPushes; }), 0);
  EXPECT_TRUE(sentOf("provisoningDone").empty());

  network({ConnectivityKind::wifi});  // the change starts: no new run
  // Gives the worker a turn after the change has been reported, so the request count is not read
  // before the page could react to it.
  on([] {});
  EXPECT_EQ(server->requests().size(), 1u);
  advance(2s);  // applied with a network
  ASSERT_TRUE(booted());
  EXPECT_EQ(server->requests().size(), 2u);
  EXPECT_EQ(sentKinds({"provisoningDone", "appState"}), (std::vector<std::string>{"provisoningDone", "appState"}));
  // Booting is over by now, so this change must not ask the service a third time, even once its
  // two seconds have passed: one failed run and one repeated run make two requests.
  network({ConnectivityKind::ethernet});
  advance(2s);
  on([] {});
  EXPECT_EQ(server->requests().size(), 2u) << "the callback is removed after its run";
}

TEST_F(MainPageTest, FailedServiceToastsThenSetupOrBoot) {
  struct Case {
    const char* name;
    bool identity;
    int setupPushes;
  };
  // Both cases run through the same fixture, each with its own server and page. The toast is the
  // same in both; what differs is whether a usable identity lets the page go on or the user has to
  // enter one.
  for (const auto& c : {Case{"identity configured", true, 0}, Case{"identity missing", false, 1}}) {
    SCOPED_TRACE(c.name);
    serve({{"/provdata/", {{"status", 500}, {"body", "no"}}}});
    storeCredentials();
    storeIdentity(c.identity ? "alice" : "", c.identity ? "pbx.example" : "");
    network({ConnectivityKind::ethernet});
    // The second case must not count messages of the first, since the check below expects exactly
    // one or none.
    forgetSent();
    makePage();
    std::string failed = on([] { return S::current().provisioningFailed(); });
    ASSERT_TRUE(waitFor([&] { return context.toasts == std::vector<std::string>{failed}; }));
    // Waits for either outcome, so a page that takes the wrong way fails at once in the checks
    // below instead of running into the time limit.
    ASSERT_TRUE(waitFor([this] { return !page->booting() || desktop.setupPushes > 0; }));
    EXPECT_EQ(on([this] { return desktop.setupPushes; }), c.setupPushes);
    EXPECT_EQ(sentOf("provisoningDone").size(), c.identity ? 1u : 0u);
    // The banner shows for 15 s.
    advance(14s);
    // After 14 s on the virtual clock one second is left, and exactly one banner carries the text;
    // the next second completes the 15 and the list is empty.
    EXPECT_TRUE(on([&] { return elements::pendingToastBanners().count(failed) == 1; }));
    advance(1s);
    EXPECT_TRUE(on([] { return elements::pendingToastBanners().empty(); }));
    // The page is destroyed before the records are cleared, because its callbacks write into them.
    // This also ends its use of the current server before the next case replaces it.
    on([this] {
      page.reset();
      context.toasts.clear();
      desktop = Desktop();
    });
  }
}

// Each file names a different user, so the identity shows which one was read, and the missing log
// line shows that the other was not reached. Neither file gives a domain, and yet no setup opens:
// a local file is enough to end booting.
TEST_F(MainPageTest, LocalYamlWinsOverJson) {
  std::ofstream(work.path() / "local_provisioning.json") << R"({"identity": {"username": "fromJson"}})";
  std::ofstream(work.path() / "local_provisioning.yaml") << "identity:\n  username: fromYaml\n";
  network({ConnectivityKind::ethernet});
  makePage();
  ASSERT_TRUE(booted());
  EXPECT_TRUE(waitFor([this] { return page->getIdentity().username == "fromYaml"; }));
  EXPECT_EQ(countLogged("local_provisioning.yaml", logging::Level::INFO), 1);
  EXPECT_EQ(countLogged("local_provisioning.json"), 0);
  EXPECT_EQ(on([this] { return desktop.setupPushes; }), 0);
}

// No stored contact refers to the file written here. Its absence is checked without polling as
// soon as booting has ended, so the sweep has to be complete by then and not merely started.
TEST_F(MainPageTest, ConfiguredIdentitySweepsImagesAndBoots) {
  auto folder = std::filesystem::path(on([] { return getBasePath(PathType::cachedFiles, provisioning::kContactImageFolder); }));
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "orphan-uuid") << "x";
  network({ConnectivityKind::ethernet});
  makePage();
  ASSERT_TRUE(booted());
  EXPECT_FALSE(std::filesystem::exists(folder / "orphan-uuid"));
  EXPECT_EQ(on([this] { return desktop.setupPushes; }), 0);
  EXPECT_EQ(sentKinds({"provisoningDone", "appState"}), (std::vector<std::string>{"provisoningDone", "appState"}));
}

// A user name alone does not count as a configured identity. The page stays booting for as long as
// the setup is open, so nothing registers with half an account.
TEST_F(MainPageTest, UserNameWithoutDomainOpensSetupAndBootsWhenItCloses) {
  storeIdentity("alice", "");
  network({ConnectivityKind::ethernet});
  makePage();
  ASSERT_TRUE(waitFor([this] { return desktop.setupPushes == 1; }));
  EXPECT_TRUE(on([this] { return page->booting(); }));
  EXPECT_TRUE(sentOf("provisoningDone").empty()) << "no registration before the setup closes";
  // Booting ends within this call: the flag and the two messages are checked directly afterwards,
  // without waiting.
  on([this] { desktop.setupClosed(); });
  EXPECT_FALSE(on([this] { return page->booting(); }));
  EXPECT_EQ(sentKinds({"provisoningDone", "appState"}), (std::vector<std::string>{"provisoningDone", "appState"}));
}

TEST_F(MainPageTest, ClickToDialKeyOnReadyAndOnEveryUserInterfaceChange) {
  network({ConnectivityKind::ethernet});
  makePage();
  ASSERT_TRUE(booted());
  using Calls = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(on([this] { return desktop.runner; }), (Calls{{"setClickToDialKey", ""}}));
  PuiSettings pui;
  pui.clickToDialKey = "F9";
  store(pui);
  // Each store is waited for before the next one, so every added call can be tied to one change of
  // the settings.
  ASSERT_TRUE(waitFor([this] { return desktop.runner.size() == 2; }));
  pui.showQuickAccessBar = false;
  pui.lastDialscreenTab = 7;
  store(pui);
  ASSERT_TRUE(waitFor([this] { return desktop.runner.size() == 3; }));
  // The last entry repeats F9 although only the bar and the tab changed: the key is sent again on
  // any change of this section, without a comparison with the previous value.
  EXPECT_EQ(on([this] { return desktop.runner; }),
            (Calls{{"setClickToDialKey", ""}, {"setClickToDialKey", "F9"}, {"setClickToDialKey", "F9"}}));
  EXPECT_EQ(on([this] { return page->dialScreenTab(); }), LastDialScreenTab::contacts);
  EXPECT_FALSE(on([this] { return page->showTopBar(); }));
}

// Only 0 and 1 select another tab. Everything else, be it 2, a missing value, a negative one or
// one beyond the range, ends at contacts, so a stored index never has to be checked before it is
// passed in.
TEST(DialScreenTab, FromTheStoredIndex) {
  EXPECT_EQ(dialScreenTabFromIndex(std::nullopt), LastDialScreenTab::contacts);
  EXPECT_EQ(dialScreenTabFromIndex(0), LastDialScreenTab::keyboard);
  EXPECT_EQ(dialScreenTabFromIndex(1), LastDialScreenTab::last);
  EXPECT_EQ(dialScreenTabFromIndex(2), LastDialScreenTab::contacts);
  EXPECT_EQ(dialScreenTabFromIndex(7), LastDialScreenTab::contacts);
  EXPECT_EQ(dialScreenTabFromIndex(-1), LastDialScreenTab::contacts);
}

// The window's events become lifecycle states in AppState and at the SIP worker.
TEST(VmbAnimation, EasesToTargetsAndSwings) {
  auto clock = std::make_shared<rt::VirtualClock>();
  // The clock is replaced for the whole process. The inner block ends the worker and the animation
  // before the system clock comes back, so neither of them sees the clock change while running.
  rt::Clock::setInstance(clock);
  {
    ScopedWorker worker("main");
    runOn(*worker, [&] {
      VmbAnimation animation;
      EXPECT_EQ(animation.value(), 0.0);
      animation.animateTo(1.0);
      EXPECT_TRUE(animation.isAnimating());
      clock->advance(500ms);
      EXPECT_DOUBLE_EQ(animation.value(), 0.75);  // ease-out: 1 - (1 - t)^2
      clock->advance(500ms);
      EXPECT_EQ(animation.value(), 1.0);
      EXPECT_FALSE(animation.isAnimating());
      // The swing is linear and starts from 0, although the value stood at 1. One direction takes
      // 1000 ms: 250 ms give 0.25, and 1250 ms are 250 ms past the top, which gives 1 - 0.25 =
      // 0.75.
      animation.repeatReverse();
      clock->advance(250ms);
      EXPECT_DOUBLE_EQ(animation.value(), 0.25);
      clock->advance(1000ms);
      EXPECT_DOUBLE_EQ(animation.value(), 0.75);  // on its way back down
      // Stopping freezes the value where it is. The 300 ms that follow would otherwise have
      // carried it from 0.75 down to 0.45.
      animation.stop();
      clock->advance(300ms);
      EXPECT_DOUBLE_EQ(animation.value(), 0.75);
      animation.animateTo(0.0);  // three quarters of the way: 750 ms
      clock->advance(750ms);
      EXPECT_EQ(animation.value(), 0.0);
    });
  }
  rt::Clock::setInstance(std::make_shared<rt::SystemClock>());
}

TEST_F(MainPageTest, WindowLifecycle) {
  // Put in place before the page is made, so the page starts with this window and hears the events
  // the cases below cause.
  on([] { desktop::setWindowFacility(std::make_shared<desktop::HeadlessWindow>()); });
  makePage();
  ASSERT_TRUE(booted());  // its own "appState" is sent by then
  struct Case {
    const char* name;
    std::function<void(desktop::HeadlessWindow&)> act;
    AppLifecycleState state;
  };
  // The cases build on each other: all act on the same window, and each starts from the state the
  // previous one left. "shown again", for instance, needs the window to be minimised, and
  // "destroyed" has to come last.
  const Case cases[] = {
      {"focused",
       [](auto& w) {
         w.show();
         w.focus();
       },
       AppLifecycleState::resumed},
      {"unfocused", [](auto& w) { w.blur(); }, AppLifecycleState::inactive},
      {"minimised", [](auto& w) { w.minimize(); }, AppLifecycleState::hidden},
      {"shown again",
       [](auto& w) {
         w.restore();
         w.focus();
       },
       AppLifecycleState::resumed},
      {"hidden", [](auto& w) { w.hide(); }, AppLifecycleState::hidden},
      {"destroyed", [](auto& w) { w.destroy(); }, AppLifecycleState::detached},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    on([&c] { c.act(dynamic_cast<desktop::HeadlessWindow&>(desktop::windowFacility())); });
    EXPECT_EQ(on([] { return AppState::instance().lifecycleState(); }), c.state);
    auto states = sentOf("appState");
    // For the destroyed window only AppState and the log line are checked, not what the SIP worker
    // was sent.
    if (c.state != AppLifecycleState::detached) {
      ASSERT_FALSE(states.empty());
      EXPECT_EQ(states.back()["state"], appLifecycleStateName(c.state));
    }
  }
  EXPECT_EQ(countLogged("appStateChanged: newState=detached"), 1);
  // The page goes before the window facility is taken away from under it. The fixture's teardown
  // then finds an empty page pointer, which is harmless to reset.
  on([this] {
    page.reset();
    desktop::setWindowFacility(nullptr);
  });
}

// ------------------------------------------------------------------ switching

TEST_F(MainPageTest, SwitchRedirectAndBodyTable) {
  network({ConnectivityKind::ethernet});
  makePage();
  ASSERT_TRUE(booted());  // booting completed, mode not yet known
  struct Case {
    const char* name;
    std::optional<const char*> mode;
    Screen asked;
    Screen shown;  // current screen after the switch
    Screen body;   // what the body draws
  };
  // The rows run on one page, and a mode stays in force until another row sends a new one, so the
  // row without a mode has to come first. Two results are told apart: a redirect changes the
  // current screen itself, while for calls after a failure the current screen stays calls and only
  // the body draws the registration settings.
  const Case cases[] = {
      {"unknown mode: no redirect", std::nullopt, Screen::contacts, Screen::contacts, Screen::regSettings},
      {"registering: no redirect, body waits", "registering", Screen::contacts, Screen::contacts,
       Screen::regSettings},
      {"failure: contacts redirected", "failure", Screen::contacts, Screen::regSettings, Screen::regSettings},
      {"failure: pbx redirected", "failure", Screen::pbx, Screen::regSettings, Screen::regSettings},
      {"failure: calls kept, body settings", "failure", Screen::calls, Screen::calls, Screen::regSettings},
      {"failure: messages with identity", "failure", Screen::messages, Screen::messages, Screen::messages},
      {"failure: log kept", "failure", Screen::log, Screen::log, Screen::log},
      {"registered: contacts", "registered", Screen::contacts, Screen::contacts, Screen::contacts},
      {"registered: voicemail", "registered", Screen::voicemail, Screen::voicemail, Screen::voicemail},
      {"registered: audio", "registered", Screen::audioSetup, Screen::audioSetup, Screen::audioSetup},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mode) fromPj(call_control_test::regChanged(*c.mode));
    switchTo(c.asked);
    EXPECT_EQ(screen(), c.shown);
    EXPECT_EQ(on([this] { return page->body().screen; }), c.body);
  }
}

TEST_F(MainPageTest, SwitchKeepsAndClearsItsArguments) {
  makePage();
  bootAndRegister();
  MyHomePageState::SwitchArgs forwarding;
  forwarding.telephonySubSection = OpenTelSection::forwarding;
  forwarding.nrToDial = "123";
  switchTo(Screen::telSettings, forwarding);
  EXPECT_TRUE(on([this] { return page->settingsExpanded(); }));
  std::string key = on([this] { return page->body().key; });
  // A switch without arguments treats them differently: the sub-section is kept, while the number
  // to dial belongs to one switch and is cleared. The body's key stays equal, so the telephony
  // page that is already open is kept.
  switchTo(Screen::telSettings);
  EXPECT_EQ(on([this] { return page->telephonySubSection(); }), OpenTelSection::forwarding);
  EXPECT_EQ(on([this] { return page->nrToDial(); }), std::nullopt);
  EXPECT_EQ(on([this] { return page->body().key; }), key);
  MyHomePageState::SwitchArgs groups;
  groups.telephonySubSection = OpenTelSection::groupLogin;
  switchTo(Screen::telSettings, groups);
  EXPECT_NE(on([this] { return page->body().key; }), key) << "a new section gives a fresh page";

  // The missed-call notice goes with a switch to the call log unless asked not to.
  switchTo(Screen::callLog);
  EXPECT_EQ(on([this] { return desktop.missedDismissed; }), 1);
  EXPECT_FALSE(on([this] { return page->settingsExpanded(); }));
  MyHomePageState::SwitchArgs keep;
  // The count stays at 1, because this switch to the same screen asks for the notice to be left
  // alone.
  keep.dismissMissedCallNotification = false;
  switchTo(Screen::callLog, keep);
  EXPECT_EQ(on([this] { return desktop.missedDismissed; }), 1);
}

TEST_F(MainPageTest, ContactTargetIsHandedOverOnce) {
  makePage();
  bootAndRegister();
  // Without a target the page logs a warning and stays where it is, here on the dial screen it
  // shows after booting.
  on([this] { page->goToContactPage(std::nullopt); });
  EXPECT_EQ(countLogged("contact data is null", logging::Level::WARNING), 1);
  EXPECT_EQ(screen(), Screen::dialNumber);
  on([this] { page->goToContactPage(MyHomePageState::ContactTarget{nullptr, std::string("0711"), true}); });
  EXPECT_EQ(screen(), Screen::contacts);
  // Taking the target also removes it, so a contacts page that is built again later does not open
  // the same number a second time.
  auto first = on([this] { return page->takeContactTarget(); });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->number, "0711");
  EXPECT_TRUE(first->create);
  EXPECT_FALSE(on([this] { return page->takeContactTarget().has_value(); }));
}

// The message operation exists only with the visible menu "messages".
TEST_F(MainPageTest, OpenMessagesOnlyWithItsMenu) {
  makePage();
  bootAndRegister();
  on([this] { page->openMessages("0711", nullptr); });
  EXPECT_EQ(screen(), Screen::messages);
  EXPECT_EQ(on([this] { return page->nrForMsgThread(); }), std::optional<std::string>("0711"));
  EXPECT_TRUE(on([this] { return page->openMessagesOperation() != nullptr; }));

  // Leaves the messages screen first; otherwise an opening that was wrongly carried out below
  // could not be told from one that was refused.
  switchTo(Screen::contacts);
  PuiSettings pui;
  VisibleMenus menus;
  menus.messages = false;
  pui.visibleMenus = menus;
  store(pui);
  // The stored settings reach the page some time after store() returns. The direct call that
  // follows must then do nothing, even though it does not go through the operation.
  ASSERT_TRUE(waitFor([this] { return page->openMessagesOperation() == nullptr; }));
  on([this] { page->openMessages("0711", nullptr); });
  EXPECT_EQ(screen(), Screen::contacts);
}

// ------------------------------------------------------------------ call count

TEST_F(MainPageTest, CallCountRule) {
  makePage();
  bootAndRegister();
  // An incoming call while the dial screen shows: calls after the next frame, back after the end.
  newCall(1, Direction::incoming, PjInvState::incoming);
  // The new call has only queued a job for the next frame; the screen changes when that job runs.
  // The way back after the end of the call needs no frame.
  EXPECT_EQ(screen(), Screen::dialNumber);
  runFrames();
  EXPECT_EQ(screen(), Screen::calls);
  pjState(1, PjInvState::disconnected);
  EXPECT_EQ(screen(), Screen::dialNumber);
  EXPECT_EQ(on([this] { return desktop.missedDismissed; }), 0) << "the way back leaves the missed-call notice";

  // From the contacts page: back to contacts, also after visiting another screen during the call.
  switchTo(Screen::contacts);
  // The count goes from 0 to 1 here, and that is when contacts is remembered as the screen to
  // return to. Visiting the call log during the call does not overwrite it.
  newCall(2, Direction::outgoing, PjInvState::calling);
  runFrames();
  EXPECT_EQ(screen(), Screen::calls);
  switchTo(Screen::callLog);
  EXPECT_EQ(on([this] { return page->returnScreen(); }), Screen::contacts);
  // Two calls, one ends: stays.
  switchTo(Screen::calls);
  newCall(3, Direction::incoming, PjInvState::incoming);
  runFrames();
  // The count falls from 2 to 1, which keeps the calls screen. The next end takes it from 1 to 0
  // and brings back contacts, remembered since the first of the two calls.
  pjState(3, PjInvState::disconnected);
  EXPECT_EQ(screen(), Screen::calls);
  pjState(2, PjInvState::disconnected);
  EXPECT_EQ(screen(), Screen::contacts);

  // A hidden call changes nothing.
  newCall(4, Direction::outgoing, PjInvState::calling, {{"hidden", true}});
  // A hidden call is left out of the count, so no frame job is queued, and its end has nothing to
  // return from.
  EXPECT_TRUE(on([this] { return desktop.frames.empty(); }));
  EXPECT_EQ(on([this] { return page->lastCallCount(); }), 0);
  pjState(4, PjInvState::disconnected);
  EXPECT_EQ(screen(), Screen::contacts);

  // A call that ends before the frame brings up no call screen.
  newCall(5, Direction::incoming, PjInvState::incoming);
  // The job was queued while the call was alive and runs after its end. It therefore has to look
  // at the calls again when it runs and not trust the moment at which it was queued.
  pjState(5, PjInvState::disconnected);
  runFrames();
  EXPECT_EQ(screen(), Screen::contacts);
}

// ------------------------------------------------------------------ taps and badges

TEST_F(MainPageTest, NotificationTaps) {
  makePage();
  bootAndRegister();
  struct Case {
    NotificationType type;
    bool withCall;
    Screen from;
    Screen to;
    int dismissed;
  };
  // Each row starts from the log screen, which no successful tap leads to, so staying there shows
  // that the tap had no effect. Of these taps only the missed-call one, which opens the call log,
  // removes the missed-call notice.
  const Case cases[] = {
      {NotificationType::register_, false, Screen::log, Screen::dialNumber, 0},
      {NotificationType::other, false, Screen::log, Screen::dialNumber, 0},
      {NotificationType::missedCall, false, Screen::log, Screen::callLog, 1},
      {NotificationType::message, false, Screen::log, Screen::messages, 0},
      {NotificationType::voicemail, false, Screen::log, Screen::voicemail, 0},
      {NotificationType::call, true, Screen::log, Screen::calls, 0},
      {NotificationType::call, false, Screen::log, Screen::log, 0},  // the call is gone
  };
  int id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(notifications::notificationTypeName(c.type));
    switchTo(c.from);
    // The counters start afresh after the switch to the starting screen, so they hold only what
    // this tap caused.
    on([this] { desktop = Desktop(); });
    // No frame is run after this call, so the page does not go to the calls screen by itself; it
    // is the tap that gets it there.
    if (c.withCall) newCall(++id, Direction::incoming, PjInvState::incoming);
    on([this, c] { page->toNotificationScreen(c.type); });
    EXPECT_EQ(screen(), c.to);
    // Moves the virtual clock by nothing, which lets work that is due at once run before the focus
    // count is read.
    advance(0ms);
    EXPECT_EQ(on([this] { return desktop.focused; }), 1);
    EXPECT_EQ(on([this] { return desktop.missedDismissed; }), c.dismissed);
    if (c.withCall) pjState(id, PjInvState::disconnected);
  }
  EXPECT_EQ(countLogged("notification tap: suppressing unlock refresh"), 2);
}

CallData missedRecord(std::int64_t start, const std::string& uri) {
  CallData record("sip:" + uri + "@pbx.example", Direction::incoming);
  record.state = CallRecordState::missed;
  record.start = start;
  return record;
}

TEST_F(MainPageTest, Badges) {
  auto addRecord = [this](CallData record) {
    // The record is passed as a parameter to an inner lambda without captures. A coroutine keeps
    // its parameters in its own frame, while captures live in the lambda object, which may be gone
    // when the coroutine resumes after a co_await.
    awaitOn(**worker, [record] {
      return [](CallData r) -> rt::Task<void> {
        auto opening = ZelvatHelper::instance().callLog();
        auto box = co_await opening;
        auto adding = box->add(toStoredValue(r));
        co_await adding;
      }(record);
    });
  };
  addRecord(missedRecord(1000, "100"));  // seen at start
  makePage();
  // The record must have arrived before the dot is checked; otherwise "no dot" would also hold for
  // a page that has not loaded anything yet.
  ASSERT_TRUE(waitFor([this] { return page->missedCallsNow().size() == 1; }));
  EXPECT_FALSE(on([this] { return page->shouldShowRedDot(); }));
  addRecord(missedRecord(2000, "200"));
  ASSERT_TRUE(waitFor([this] { return page->shouldShowRedDot(Screen::callLog); }));
  // Without an argument the question covers the screens together, so the call log's dot is enough
  // here, and further down that of the messages.
  EXPECT_TRUE(on([this] { return page->shouldShowRedDot(); }));
  EXPECT_FALSE(on([this] { return page->shouldShowRedDot(Screen::messages); }));
  switchTo(Screen::callLog);
  EXPECT_FALSE(on([this] { return page->shouldShowRedDot(Screen::callLog); }));
  // While the call log shows, a new missed call lights nothing.
  addRecord(missedRecord(3000, "300"));
  // Waiting for the third record proves that the page knows of it, so the missing dot comes from
  // the open call log and not from reading too early.
  ASSERT_TRUE(waitFor([this] { return page->missedCallsNow().size() == 3; }));
  EXPECT_FALSE(on([this] { return page->shouldShowRedDot(Screen::callLog); }));

  // Messages: a conversation with a message new to the user.
  MessageData message(pj::SipUri("sip:bob@pbx.example"), Direction::incoming);
  message.text = "hi";
  message.isNewToUser = true;
  awaitOn(**worker, [message] {
    return [](MessageData m) -> rt::Task<void> {
      auto opening = ZelvatHelper::instance().messages();
      auto box = co_await opening;
      // A conversation is stored under the peer's address as a list of messages; ValueList(1, ...)
      // makes a list with this one message.
      auto putting = box->put(zelvat::Key("bob@pbx.example"), zelvat::Value::list(zelvat::ValueList(1, toStoredValue(m))));
      co_await putting;
    }(message);
  });
  ASSERT_TRUE(waitFor([this] { return page->newMessages(); }));
  EXPECT_TRUE(on([this] { return page->shouldShowRedDot(Screen::messages); }));
  EXPECT_TRUE(on([this] { return page->shouldShowRedDot(); }));
}

// ------------------------------------------------------------------ native callbacks and links

TEST_F(MainPageTest, MarkedNumberDialsValidNumbersOnly) {
  makePage();
  bootAndRegister();
  forgetSent();
  // Text without a number and, below, a map in place of a string are both ignored: no call starts
  // and the hidden window does not pop up.
  on([this] { page->handleNativeCallback("onCallMarkedNumber", std::string("hello world")); });
  on([this] { page->handleNativeCallback("onCallMarkedNumber", ChannelMap{{"number", "0711"}}); });
  EXPECT_TRUE(sentOf("newCall").empty());
  EXPECT_EQ(on([this] { return desktop.popups; }), 0);
  on([this] { page->handleNativeCallback("onCallMarkedNumber", std::string("  0711 / 123-45 ")); });
  auto calls = sentOf("newCall");
  ASSERT_EQ(calls.size(), 1u);
  // The marked text has the digits 071112345. The search begins at the 7, so it matches whether
  // the leading 0 is kept or replaced by a prefix; the spaces, the slash and the hyphen must be
  // gone.
  EXPECT_NE(calls[0].dump().find("71112345@pbx.example"), std::string::npos) << calls[0].dump();
  EXPECT_EQ(on([this] { return desktop.popups; }), 1);
}

TEST_F(MainPageTest, MarkedNumberCompletesAPendingSelection) {
  makePage();
  bootAndRegister();
  newCall(1, Direction::incoming, PjInvState::confirmed);
  forgetSent();
  auto chosen = std::make_shared<std::optional<std::string>>();
  // While a selection is pending, a marked number goes to its complete callback and no call is
  // placed. The result is held by a shared pointer because the callback stays with the search
  // after this worker call has returned.
  on([chosen] {
    contacts::PhoneNrSearch search;
    search.header = "transfer";
    search.callId = "1";
    search.complete = [chosen](contacts::ChosenTarget target) -> rt::Task<std::optional<std::string>> {
      *chosen = target.number;
      co_return std::nullopt;
    };
    contacts::NrSearch::instance().start(std::move(search));
  });
  EXPECT_EQ(screen(), Screen::dialNumber) << "a selection shows the dial screen";
  on([this] { page->handleNativeCallback("onCallMarkedNumber", std::string("0711 999")); });
  // Gives the worker another turn to finish the completion before the chosen number is read. The
  // number arrives as it was marked, with its space.
  on([] {});
  EXPECT_EQ(on([chosen] { return *chosen; }), std::optional<std::string>("0711 999"));
  EXPECT_TRUE(sentOf("newCall").empty());
  EXPECT_FALSE(on([] { return contacts::NrSearch::instance().pending().has_value(); }));
  EXPECT_EQ(screen(), Screen::calls) << "search done with a call shows the calls";
}

TEST_F(MainPageTest, OtherNativeCallbacks) {
  makePage();
  // The same event is sent twice, with the listener removed in between, so a count of 1 shows both
  // that it was heard and that the removal took effect. All this is one worker call, so no other
  // event can slip in.
  int heard = on([] {
    auto count = std::make_shared<int>(0);
    auto id = ClipboardNotifySingleton::instance().addListener([count] { ++*count; });
    MyHomePageState::current()->handleNativeCallback("onClipboardChanged", {});
    ClipboardNotifySingleton::instance().removeListener(id);
    MyHomePageState::current()->handleNativeCallback("onClipboardChanged", {});
    return *count;
  });
  EXPECT_EQ(heard, 1);
  on([this] { page->handleNativeCallback("onSessionUnlocked", {}); });
  EXPECT_EQ(countLogged("[NotifDiag] onSessionUnlocked received at"), 1);
  // A method name the page does not know has to be passed over; nothing is checked afterwards, so
  // the test asks only that the call returns normally.
  on([this] { page->handleNativeCallback("somethingElse", std::string("x")); });
}

TEST_F(MainPageTest, AppLinks) {
  makePage();
  bootAndRegister();
  switchTo(Screen::contacts);
  // A link of another scheme is logged and otherwise ignored, so the contacts screen stays.
  on([] { AppLinkStream::instance().add("softphone://call/7"); });
  EXPECT_EQ(screen(), Screen::contacts);
  EXPECT_EQ(countLogged("initAppLinks, called softphone://call/7", logging::Level::INFO), 1);
  // Percent-decoding gives "+49 711 (12) 34"; without spaces and brackets that is +497111234. The
  // link opens the dial screen with the number filled in.
  on([] { AppLinkStream::instance().add("tel:%2B49%20711%20%2812%29%2034"); });
  EXPECT_EQ(screen(), Screen::dialNumber);
  EXPECT_EQ(on([this] { return page->nrToDial(); }), std::optional<std::string>("+497111234"));
}

}  // namespace main_page_test
