// From an empty HOME to a registered account, the whole application in this
// process on an Xvfb of the test's own: the provisioning service is a real
// HTTPS server on 127.0.0.1 (the test CA as the maker's root), the registrar
// kamailio on 127.0.0.1 at the test PBX domain, the store in the private
// keyring of with_keyring.sh, the SIP worker with the real engine library.
#include <gtest/gtest.h>

#include <gdk/gdkkeysyms.h>
#include <gtkmm/box.h>
#include <gtkmm/entry.h>
#include <gtkmm/switch.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/app_main.h"
#include "app_e2e.h"
#include "https_test_server.h"
#include "maker_domain_peers.h"
#include "provisioning/service_settings.h"
#include "sip_peers.h"
#include "temp_home.h"
#include "ui/main_page/my_home_page_state.h"
#include "ui_harness.h"
#include "views/elements/account_register_circle_view.h"
#include "views/registrar/registrar_config_view.h"

namespace {

using namespace std::chrono_literals;

// The field lost the focus, as when the user moves on.
void leave(Gtk::Widget& widget) {
  GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
  event->focus_change.window = widget.get_window() ? GDK_WINDOW(g_object_ref(widget.get_window()->gobj())) : nullptr;
  event->focus_change.in = FALSE;
  gtk_widget_send_focus_change(widget.gobj(), event);
  gdk_event_free(event);
}

class SetupE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* keyring = std::getenv("SOFTPHONE_TEST_KEYRING");
    if (!keyring || !*keyring) return;
    display_ = startPrivateDisplay(std::filesystem::temp_directory_path() /
                                   ("setup-xvfb-" + std::to_string(getpid()) + ".log"),
                                   "1280x800x24");
  }

  void replaceText(UiHarness& ui, const std::string& name, const std::string& text) {
    auto* entry = dynamic_cast<Gtk::Entry*>(ui.find(name));
    ASSERT_NE(entry, nullptr) << name;
    entry->grab_focus();
    entry->set_text("");
    ui.type(name, text);
    leave(*entry);
    ui.pump();
  }
  // The form's copy of the identity holds the value once its store came back;
  // the SIP worker hears of it at about the same time.
  void waitStored(UiHarness& ui, TxtField field, const std::string& value) {
    auto* form = dynamic_cast<RegistrarConfigView*>(ui.find("registrar.page"));
    ASSERT_NE(form, nullptr);
    ASSERT_TRUE(ui.waitFor([&] { return form->model().getIdValue(field) == value; }, 10s));
    ui.waitFor([] { return false; }, 500ms);
  }
  // The user flips a switch (its animated toggle ends in the same change of "active").
  void toggle(UiHarness& ui, const std::string& name) {
    auto* control = dynamic_cast<Gtk::Switch*>(ui.find(name));
    ASSERT_NE(control, nullptr) << name;
    control->set_active(!control->get_active());
    ui.pump();
  }
  AccountRegisterCircle* circle(UiHarness& ui) {
    Gtk::Widget* button = ui.find("registrar.circle");
    return button ? dynamic_cast<AccountRegisterCircle*>(button->get_parent()) : nullptr;
  }
  bool circleShows(UiHarness& ui, const std::string& text, uint32_t color) {
    auto* c = circle(ui);
    return c && ui.textOf("registrar.state") == text && c->model().color().argb == color;
  }

  static inline PrivateDisplay display_;
};

TEST_F(SetupE2e, EmptyHomeToRegisteredAccountAndTheFormsCircle) {
  const char* keyring = std::getenv("SOFTPHONE_TEST_KEYRING");
  if (!keyring || !*keyring) GTEST_SKIP() << "needs with_keyring.sh";
  // The SIP worker and the storage worker live until the process ends, as in
  // the program: once the peers below are gone, the process ends here.
  struct EndProcess {
    ~EndProcess() {
      nettest::forgetMakerRoot();
      if (display_.server) display_.server->stop();
      std::fflush(nullptr);
      std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
    }
  } endProcess;
  MakerDomainPeers peers;
  ASSERT_TRUE(peers.kamailio.ready());
  nettest::TestPki pki;
  nettest::trustAsMakerRoot(pki.maker.certPath());
  TempDir work;
  Json identity{{"username", "alice"},
                {"password", Kamailio::kPassword},
                {"domain", MakerDomainPeers::kDomain},
                {"port", peers.kamailio.port()},
                {"secure", false}};
  nettest::HttpsTestServer provisioning(
      pki.good,
      Json{{"/provdata/",
            {{"status", 200}, {"headers", {{"Content-Type", "application/json"}}}, {"body", Json{{"identity", identity}}.dump()}}}},
      work.path());
  setenv(provisioning::kProvisioningHostEnv, "localhost", 1);
  setenv(provisioning::kProvisioningPortEnv, std::to_string(provisioning.port()).c_str(), 1);
  std::filesystem::current_path(work.path());  // no local provisioning file here

  UI_HARNESS(ui);
  auto* root = new Gtk::Box();  // the application's, never destroyed
  ui.show(*root, 1000, 760);
  auto start = mainStart(*root);

  ASSERT_TRUE(ui.waitFor([&] { return ui.find("setup.username") != nullptr; }, 40s)) << "the setup page shows";
  ui.pressKey("setup.username", GDK_KEY_Escape);
  ui.pump();
  ASSERT_NE(ui.find("setup.username"), nullptr) << "Escape leaves the setup page open";
  ui.type("setup.username", "  alice ");
  ui.type("setup.password", "provisioning-pw");
  ui.click("setup.submit");
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("setup.username") == nullptr; }, 20s)) << "the setup page closes";
  ASSERT_EQ(provisioning.requests().size(), 1u);
  EXPECT_EQ(provisioning.requests()[0]["query"], "username=alice&password=provisioning-pw");

  ASSERT_NE(MyHomePageState::current(), nullptr);
  (void)MyHomePageState::current()->switchToScreen(Screen::regSettings);
  ASSERT_TRUE(ui.waitFor([&] { return circleShows(ui, "Registered", AccountRegisterCircleModel::kGreen); }, 30s))
      << "state: " << ui.textOf("registrar.state");
  EXPECT_TRUE(ui.waitFor([&] { return ui.textOf("registrar.username") == "alice"; }, 5s));
  EXPECT_EQ(ui.textOf("registrar.server"), "0123456789");

  // A wrong password, then the account switched off and on: the registrar's reason, in red.
  replaceText(ui, "registrar.password", "wrong");
  waitStored(ui, TxtField::password, "wrong");
  toggle(ui, "registrar.active");
  ASSERT_TRUE(ui.waitFor([&] { return ui.textOf("registrar.state") == "Inactive"; }, 30s))
      << "state: " << ui.textOf("registrar.state");
  toggle(ui, "registrar.active");
  auto refused = [&] {
    auto* c = circle(ui);
    const std::string text = ui.textOf("registrar.state");
    return c && c->model().color().argb == AccountRegisterCircleModel::kRed && !text.empty() && text != "Registering";
  };
  ASSERT_TRUE(ui.waitFor(refused, 30s)) << "state: " << ui.textOf("registrar.state");
  const std::string reason = ui.textOf("registrar.state");
  EXPECT_NE(reason, "No network");
  EXPECT_EQ(circle(ui)->model().nextAction(), NextAction::reregister);
  ui.click("registrar.circle");  // registers again: refused again
  ui.waitFor([] { return false; }, 1s);
  ASSERT_TRUE(ui.waitFor(refused, 30s)) << "state: " << ui.textOf("registrar.state");

  // The right password, and a click on the circle (while it offers to register again) registers.
  replaceText(ui, "registrar.password", Kamailio::kPassword);
  waitStored(ui, TxtField::password, Kamailio::kPassword);
  auto registered = [&] { return circleShows(ui, "Registered", AccountRegisterCircleModel::kGreen); };
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!registered() && std::chrono::steady_clock::now() < until) {
    if (circle(ui)->model().nextAction() == NextAction::reregister) ui.click("registrar.circle");
    ui.waitFor(registered, 2s);
  }
  ASSERT_TRUE(registered()) << "state: " << ui.textOf("registrar.state");
  EXPECT_EQ(circle(ui)->model().nextAction(), NextAction::disable);

  // "Active" off: "Inactive"; on: registered again.
  toggle(ui, "registrar.active");
  ASSERT_TRUE(ui.waitFor([&] { return ui.textOf("registrar.state") == "Inactive"; }, 30s))
      << "state: " << ui.textOf("registrar.state");
  EXPECT_FALSE(ui.find("registrar.circle")->get_parent()->get_parent()->is_sensitive())
      << "the circle's line is shown disabled while the account is off";
  toggle(ui, "registrar.active");
  ASSERT_TRUE(ui.waitFor([&] { return circleShows(ui, "Registered", AccountRegisterCircleModel::kGreen); }, 30s))
      << "state: " << ui.textOf("registrar.state");
}

}  // namespace
