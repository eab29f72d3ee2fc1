#pragma once
// End-to-end checks: the whole application in this process, as a user runs
// it, on an Xvfb of its own, with the store in the private keyring of
// with_keyring.sh and the account registered at kamailio on 127.0.0.1 (at
// the test PBX domain of MakerDomainPeers).
//
//   TEST(CallsE2e, DialsFromThePad) {
//     APP_E2E(app);                          // skipped outside with_keyring.sh
//     ASSERT_TRUE(app.waitRegistered());
//     app.ui().type("dialpad.input", "...");
//     app.ui().clickWithXdotool("dialpad.dial");
//   }
//
// One application per test program: it starts with the first test that asks
// for it and lives until the program ends, since its SIP and storage
// workers live as long as the process, as in the program. The program then
// ends with the tests' status. Tests of one program share the application
// and leave it idle (no call, main screen) for the next.
//
// Register test programs with softphone_add_e2e_test() (cmake), which runs
// them through with_keyring.sh.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "helper/json.h"
#include "maker_domain_peers.h"
#include "sip_peers.h"
#include "temp_home.h"
#include "ui/screen.h"
#include "ui_harness.h"

class MyHomePageState;

// An Xvfb of the test's own on a display number nobody uses; DISPLAY is set
// to it once its socket exists (at most 10 s).
struct PrivateDisplay {
  int number = 0;
  std::unique_ptr<PeerProcess> server;
  bool ready = false;
};
PrivateDisplay startPrivateDisplay(const std::filesystem::path& log, const std::string& screen = "1280x900x24");
class AppE2e;

struct AppE2eOptions {
  // False: no account is given, the application opens its first-run setup.
  bool provisionAccount = true;
  std::string username = "alice";
  // Further identity fields (API user, voicemail box, ...) merged into the
  // account that the application finds at start.
  Json identity = Json::object();
  // Further sections of the provisioning file beside the identity
  // ("contacts", "contactsAccounts", "generalSettings", ...), in the form
  // Config::toMap() gives them.
  Json sections = Json::object();
  int width = 1000;
  int height = 760;
  // The private display's screen ("<width>x<height>x<depth>").
  std::string screen = "1280x900x24";
  // Openbox manages the display, and the window is the application's own as
  // in the program (its size, minimum and close requests, Alt+F4).
  bool windowManager = false;
  // Runs once kamailio is up, before the application starts: peers that
  // must already answer when it registers (sipp behind kamailio, a mock).
  std::function<void(AppE2e&)> beforeStart;

  // One local contact (its card on the contacts page), stored beside the
  // account.
  AppE2eOptions& withLocalContact(const std::string& uuid, const std::string& name, const std::string& number);

  // A first start at 1280x800: no account, the setup page.
  static AppE2eOptions firstRun() {
    AppE2eOptions options;
    options.provisionAccount = false;
    options.width = 1280;
    options.height = 800;
    return options;
  }
};

// Names in one line, for a failure message ("a, b, c").
inline std::string joinedNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

class AppE2e {
 public:
  // The running application; started on first use with `options` (later
  // calls ignore them). Null outside with_keyring.sh.
  static AppE2e* get(const AppE2eOptions& options = {});

  UiHarness& ui() { return *ui_; }
  Kamailio& kamailio() { return peers_->kamailio; }
  // The user's SIP domain (resolved to 127.0.0.1 by the engine's hosts file).
  static std::string domain() { return MakerDomainPeers::kDomain; }
  const std::string& username() const { return username_; }
  // The identity section of this user's account at kamailio, as a
  // provisioning file or service gives it.
  Json accountIdentity() const;
  // A folder for the test's own files (sipp scenarios, logs); the
  // application's working folder.
  const std::filesystem::path& work() const { return work_.path(); }
  // The main page, once booted.
  MyHomePageState* page() const;
  // The view the main page's body holds now (none before the main page).
  Gtk::Widget* bodyView();
  // Whether the main page shows `screen` now.
  bool showsScreen(Screen screen) const;
  // The application's window (the main page's).
  Gtk::Window& window();
  // Switches the main page to `screen` as the sidebar does; true once its
  // body holds a new view for it.
  bool showScreen(Screen screen, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Shows every screen in turn and runs `check` on it (a test failure
  // names the screen); stops at a screen that does not show.
  void visitScreens(const std::function<void(Screen screen, const std::string& name)>& check);

  // Booted to the end and registered.
  bool waitRegistered(std::chrono::milliseconds limit = std::chrono::seconds(40));
  // Runs the main loop for `time` (lets the application settle).
  void settle(std::chrono::milliseconds time);
  // The window brought to that size, as a user drags its edge there; false
  // when it did not take it within `limit`.
  bool resizeWindow(int width, int height, std::chrono::milliseconds limit = std::chrono::seconds(10));

  AppE2e(const AppE2e&) = delete;
  AppE2e& operator=(const AppE2e&) = delete;

 private:
  explicit AppE2e(const AppE2eOptions& options);
  void start(const AppE2eOptions& options);
  void startWindowManager();

  std::string username_;
  PrivateDisplay display_;
  std::unique_ptr<PeerProcess> windowManager_;
  std::unique_ptr<MakerDomainPeers> peers_;
  TempDir work_;
  std::unique_ptr<UiHarness> ui_;
  bool started_ = false;
};

// `var` is the running application; the test is skipped outside
// with_keyring.sh and fails when the application cannot start.
#define APP_E2E(var)                                                       \
  AppE2e* var##_ptr = AppE2e::get();                                       \
  if (!var##_ptr) GTEST_SKIP() << "needs with_keyring.sh (make test)";    \
  AppE2e& var = *var##_ptr

// The same with options for the first start.
#define APP_E2E_WITH(var, options)                                         \
  AppE2e* var##_ptr = AppE2e::get(options);                                \
  if (!var##_ptr) GTEST_SKIP() << "needs with_keyring.sh (make test)";    \
  AppE2e& var = *var##_ptr
