#include "app_e2e.h"

#include <gtest/gtest.h>
#include <gtkmm/box.h>
#include <gtkmm/window.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "app/app_main.h"
#include "config/config.h"
#include "command_output.h"
#include "desktop/desktop_window.h"
#include "ui/main_page/my_home_page_state.h"

namespace {

using namespace std::chrono_literals;

AppE2e* running = nullptr;
// The start-up task: kept, as the program keeps it, until the process ends.
std::optional<rt::Task<void>> startUp;

// After the last test: the application's workers live until the process
// ends, so the process ends here, with the tests' status.
class EndProcess : public ::testing::Environment {
 public:
  explicit EndProcess(std::function<void()> stopPeers) : stopPeers_(std::move(stopPeers)) {}
  void TearDown() override {
    const bool failed = ::testing::UnitTest::GetInstance()->Failed();
    std::fprintf(stderr, "[  %s  ] end-to-end program\n", failed ? "FAILED" : "PASSED");
    stopPeers_();
    std::fflush(nullptr);
    std::_Exit(failed ? 1 : 0);
  }

 private:
  std::function<void()> stopPeers_;
};

// The tests' progress and failures on stderr, while stdout goes to the
// application's console file.
class ProgressOnStderr : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& test) override {
    std::fprintf(stderr, "[ RUN      ] %s.%s\n", test.test_suite_name(), test.name());
  }
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (!result.failed()) return;
    std::fprintf(stderr, "%s:%d: Failure\n%s\n", result.file_name() ? result.file_name() : "?",
                 result.line_number(), result.message());
  }
  void OnTestEnd(const ::testing::TestInfo& test) override {
    std::fprintf(stderr, "[ %s ] %s.%s (%lld ms)\n", test.result()->Failed() ? " FAILED " : "      OK",
                 test.test_suite_name(), test.name(), static_cast<long long>(test.result()->elapsed_time()));
  }
};

// The application logs every record on stdout: hundreds of lines before a
// test's first failure, more than a CI log shows of a failing program. Its
// console goes to a file in the working folder; the terminal keeps the
// tests' progress and failures.
void consoleToFile(const std::filesystem::path& file) {
  std::fflush(stdout);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
  std::fprintf(stderr, "the application's console: %s\n", file.c_str());
  ::testing::UnitTest::GetInstance()->listeners().Append(new ProgressOnStderr);
}

}  // namespace

PrivateDisplay startPrivateDisplay(const std::filesystem::path& log, const std::string& screen) {
  PrivateDisplay display;
  // The server picks a free number itself and writes it to its standard
  // output (the log): a number picked here could be taken by another test's
  // server before this one locks it, and both tests would share a display.
  display.server = std::make_unique<PeerProcess>(
      std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"}, log);
  for (int i = 0; i < 200 && !display.ready; ++i) {
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
        display.number = std::stoi(line);
        display.ready = std::filesystem::exists("/tmp/.X11-unix/X" + line);
        break;
      }
    }
    if (!display.ready) std::this_thread::sleep_for(50ms);
  }
  setenv("DISPLAY", (":" + std::to_string(display.number)).c_str(), 1);
  return display;
}

AppE2e* AppE2e::get(const AppE2eOptions& options) {
  if (running) return running;
  const char* keyring = std::getenv("SOFTPHONE_TEST_KEYRING");
  if (!keyring || !*keyring) return nullptr;
  running = new AppE2e(options);  // lives until the process ends
  running->start(options);
  return running;
}

AppE2e::AppE2e(const AppE2eOptions& options) : username_(options.username) {}

void AppE2e::start(const AppE2eOptions& options) {
  consoleToFile(work() / "console.log");
  display_ = startPrivateDisplay(work() / "xvfb.log", options.screen);
  if (options.windowManager) startWindowManager();

  peers_ = std::make_unique<MakerDomainPeers>();
  ::testing::AddGlobalTestEnvironment(new EndProcess([this] {
    peers_.reset();
    if (windowManager_) windowManager_->stop();
    if (display_.server) display_.server->stop();
  }));
  if (!peers_->kamailio.ready()) {
    ADD_FAILURE() << "kamailio did not start";
    return;
  }

  // The account, as a local provisioning file in the working folder: the
  // application reads it at its first start and stores it.
  Json identity = accountIdentity();
  identity.update(options.identity);
  if (options.provisionAccount) {
    Json document = options.sections;
    document["identity"] = identity;
    std::ofstream(work() / "local_provisioning.json") << document.dump(2);
  }
  std::filesystem::current_path(work());
  if (options.beforeStart) options.beforeStart(*this);

  ui_ = std::make_unique<UiHarness>();
  if (!ui_->available()) {
    ADD_FAILURE() << "no display at :" << display_.number;
    return;
  }
  auto* root = new Gtk::Box();  // the application's, never destroyed
  Gtk::Window& window = ui_->show(*root, options.width, options.height);
  // As the runner hands its window to the application.
  if (options.windowManager) desktop::attachMainWindow(window);
  startUp.emplace(mainStart(*root));
  started_ = true;
}

void AppE2e::startWindowManager() {
  windowManager_ = std::make_unique<PeerProcess>(std::vector<std::string>{"openbox", "--sm-disable"},
                                                 work() / "openbox.log");
  // Managing once it has announced itself on the root window.
  for (int i = 0; i < 200; ++i) {
    if (commandOutput("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").find("window id") != std::string::npos) {
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "openbox did not start";
}

MyHomePageState* AppE2e::page() const { return MyHomePageState::current(); }

bool AppE2e::showScreen(Screen screen, std::chrono::milliseconds limit) {
  Gtk::Widget* before = bodyView();
  auto switching = page()->switchToScreen(screen);
  switching.ignoreError();
  return ui_->waitFor(
      [&] {
        auto* now = bodyView();
        return page()->body().screen == screen && now && now != before;
      },
      limit);
}

void AppE2e::visitScreens(const std::function<void(Screen, const std::string&)>& check) {
  for (std::size_t i = 0; i < EnumInfo<Screen>::names.size(); i++) {
    const auto screen = static_cast<Screen>(i);
    const std::string name(enumName(screen));
    SCOPED_TRACE(name);
    ASSERT_TRUE(showScreen(screen)) << "the body did not change to " << name;
    check(screen, name);
  }
}

bool AppE2e::showsScreen(Screen screen) const { return page() && page()->body().screen == screen; }

Gtk::Window& AppE2e::window() { return *dynamic_cast<Gtk::Window*>(ui_->find("mainPage")->get_toplevel()); }

Gtk::Widget* AppE2e::bodyView() {
  auto* box = dynamic_cast<Gtk::Box*>(ui_->find("mainPage.body"));
  if (!box) return nullptr;
  auto children = box->get_children();
  return children.empty() ? nullptr : children.front();
}

Json AppE2e::accountIdentity() const {
  return Json{{"username", username_},
              {"password", Kamailio::kPassword},
              {"domain", domain()},
              {"port", peers_->kamailio.port()},
              {"secure", false}};
}

bool AppE2e::waitRegistered(std::chrono::milliseconds limit) {
  if (!started_) return false;
  return ui_->waitFor([this] { return page() && !page()->booting() && page()->registered(); }, limit);
}

AppE2eOptions& AppE2eOptions::withLocalContact(const std::string& uuid, const std::string& name,
                                               const std::string& number) {
  Config config;
  LocalContact contact(uuid);
  contact.name = name;
  contact.number = number;
  config.contacts.set(contact.uuid, contact);
  sections["contacts"] = config.toMap()["contacts"];
  return *this;
}

void AppE2e::settle(std::chrono::milliseconds time) {
  if (ui_) ui_->waitFor([] { return false; }, time);
}

bool AppE2e::resizeWindow(int width, int height, std::chrono::milliseconds limit) {
  Gtk::Window& shown = window();
  return ui_->waitFor(
      [&] {
        if (shown.get_allocated_width() == width && shown.get_allocated_height() == height) return true;
        shown.resize(width, height);
        return false;
      },
      limit);
}
