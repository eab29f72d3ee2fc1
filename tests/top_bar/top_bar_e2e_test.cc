// The top bar and the sidebar end to end: the application registered at
// kamailio, the PBX web API a mock over HTTPS (one box, one group, a
// forwarding target), two sipp notifiers behind kamailio: one for the
// feature codes (do-not-disturb on, everything else off) and one for the
// voicemail box (one new message, later a call ringing at the box), and a
// sipp caller who gives up.
#include <gtest/gtest.h>
#include <gtkmm/bin.h>
#include <gtkmm/container.h>
#include <gtkmm/switch.h>

#include <fstream>
#include <sstream>

#include "app_e2e.h"
#include "https_test_server.h"
#include "provisioning/service_settings.h"
#include "sipp_scenarios.h"
#include "ui/top_bar/status_buttons.h"
#include "views/top_bar/press_button.h"

namespace {

using namespace std::chrono_literals;
using topbar::Badge;
using topbar::BadgedIcon;
namespace shade = topbar::shade;

Json answer(const Json& body) {
  return {{"status", 200}, {"headers", {{"Content-Type", "application/json"}}}, {"body", body.dump()}};
}

// The first badged icon in the widget of that name.
BadgedIcon* iconIn(Gtk::Widget* widget) {
  if (!widget) return nullptr;
  if (auto* icon = dynamic_cast<BadgedIcon*>(widget)) return icon;
  auto* container = dynamic_cast<Gtk::Container*>(widget);
  if (!container) return nullptr;
  for (Gtk::Widget* child : container->get_children()) {
    if (auto* icon = iconIn(child)) return icon;
  }
  return nullptr;
}

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class TopBarE2e : public ::testing::Test {
 protected:
  // The mock and the sipp peers live as long as the application: until the
  // program ends.
  struct Peers {
    nettest::TestPki pki;
    TempDir dir;
    int boxPort = freePort();
    std::unique_ptr<nettest::HttpsTestServer> pbx;
    std::unique_ptr<PeerProcess> features;
    std::unique_ptr<PeerProcess> box;
    std::filesystem::path boxMessages = dir.path() / "box-messages.log";
    std::string boxNumber() const { return "7" + std::to_string(boxPort); }
  };
  // The peers go with the test; the application ends with the program.
  static inline std::unique_ptr<Peers> peers_;
  void TearDown() override { peers_.reset(); }

  static AppE2eOptions options() {
    peers_ = std::make_unique<Peers>();
    Peers& p = *peers_;
    const Json box = {{"id", 5}, {"name", "Box"}, {"active", 1}, {"type", 0}, {"callnumber", p.boxNumber()}};
    p.pbx = std::make_unique<nettest::HttpsTestServer>(
        p.pki.good,
        Json{{"/app_vmf_box_list", answer(Json::array({box}))},
             {"/app_vmf_msg_list", answer(Json::array())},
             {"/app_group_logstate",
              answer(Json::array({{{"grpId", 3}, {"name", "Sales"}, {"nr", "612"}, {"kommend", 0}, {"gehend", 0}}}))},
             {"/app_tn_get", answer({{"cfu", 0}, {"cfuNr", "0301234"}, {"cfb", 0}, {"cfnr", 0}})},
             {"/app_tn_set", answer(Json::object())},
             {"/app_group_logchange", answer({{"kommend", 1}, {"gehend", 0}})}},
        p.dir.path());
    nettest::trustAsMakerRoot(p.pki.maker.certPath());
    setenv(provisioning::kPbxApiHostEnv, "localhost", 1);
    setenv(provisioning::kPbxApiPortEnv, std::to_string(p.pbx->port()).c_str(), 1);

    AppE2eOptions o;
    o.identity = {{"extension", "20"}, {"apiPassword", "api-secret"}, {"vmb", p.boxNumber()}};
    o.beforeStart = [](AppE2e& app) {
      using namespace wrapper_test;
      Peers& p = *peers_;
      const std::string entity = "sip:peer@127.0.0.1";
      const std::vector<std::string> longLived = {"-m", "50"};
      // Do-not-disturb is on ("trying"); every other feature code is off.
      p.features = startSipp(p.dir.path(), "features",
                             notifier({{"8[*]211", "application/dialog-info+xml", {{0, dialogInfo(entity, "trying")}}},
                                       {".", "application/dialog-info+xml", {{0, dialogInfo(entity, "")}}}}),
                             app.kamailio().featurePort(), "", longLived);
      // The box: one new message; eight seconds on, a call rings at the box.
      const std::string boxEntity = "sip:" + p.boxNumber() + "@" + AppE2e::domain();
      const std::string ringing =
          dialogInfo(boxEntity, "early",
                     "<local><identity>" + boxEntity + "</identity></local>"
                     "<remote><identity display=\"Bob\">sip:0301234@10.9.9.9</identity></remote>");
      std::vector<std::string> boxArgs = longLived;
      boxArgs.insert(boxArgs.end(), {"-trace_msg", "-message_file", p.boxMessages.string()});
      p.box = startSipp(p.dir.path(), "box",
                        notifier({{"Event: *message-summary", "application/simple-message-summary",
                                   {{0, "Messages-Waiting: yes\r\nVoice-Message: 1/0\r\n"}}},
                                  {".", "application/dialog-info+xml",
                                   {{0, dialogInfo(boxEntity, "")}, {8000, ringing}}}}),
                        p.boxPort, "", boxArgs);
    };
    return o;
  }

  bool requested(const std::string& path, const std::string& query, std::chrono::milliseconds limit, UiHarness& ui) {
    return ui.waitFor(
        [&] {
          for (const auto& r : peers_->pbx->requests()) {
            if (r["path"] == path && r["query"].get<std::string>().find(query) != std::string::npos) return true;
          }
          return false;
        },
        limit);
  }
};

TEST_F(TopBarE2e, FeatureCodesVoicemailGroupsAndAMissedCall) {
  APP_E2E_WITH(app, options());
  auto& ui = app.ui();
  ASSERT_TRUE(app.waitRegistered()) << "the account did not register at kamailio";

  // "Voice-Message: 1/0" of the box: the voicemail button's dot.
  auto vmbShows = [&](Badge badge, const std::string& tooltip) {
    auto* icon = iconIn(ui.find("topbar.vmb"));
    return icon && icon->badge() == badge && ui.find("topbar.vmb")->get_tooltip_text() == tooltip;
  };
  EXPECT_TRUE(ui.waitFor([&] { return vmbShows(Badge::red, "1 new voicemail"); }, 15s))
      << "tooltip \"" << (ui.find("topbar.vmb") ? ui.find("topbar.vmb")->get_tooltip_text() : "") << "\"";

  // The "trying" NOTIFY of the do-not-disturb code: red; a click switches it
  // off through the web API and shows amber until the PBX confirms. A second
  // after registering every subscription is made anew (and notified anew):
  // the click comes after that.
  app.settle(1500ms);
  auto dndColor = [&] {
    auto* icon = iconIn(ui.find("topbar.dnd"));
    return icon ? icon->color() : Color{0};
  };
  ASSERT_TRUE(ui.waitFor([&] { return dndColor() == shade::red500; }, 15s));
  EXPECT_EQ(ui.find("topbar.dnd")->get_tooltip_text(), "Do not Disturb (active)");
  ui.click("topbar.dnd");
  EXPECT_TRUE(requested("/app_tn_set", "function=dnd&switchOnOff=0", 10s, ui));
  EXPECT_TRUE(ui.waitFor([&] { return dndColor() == shade::amber; }, 5s));

  // The group's overlay: its incoming switch logs the user in through the web API.
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("topbar.group_3") && ui.find("topbar.group_3")->get_mapped(); }, 10s));
  auto switchReady = [&] {
    auto* toggle = dynamic_cast<Gtk::Switch*>(ui.find("groupoverlay.incoming"));
    return toggle && toggle->get_mapped() && toggle->is_sensitive();
  };
  // A click while the row is still being laid out may go nowhere: once more then.
  for (int i = 0; i < 4 && !switchReady(); i++) {
    if (!ui.find("groupoverlay.incoming")) ui.click("topbar.group_3");
    ui.waitFor(switchReady, 3s);
  }
  ASSERT_TRUE(switchReady());
  auto* incoming = dynamic_cast<Gtk::Switch*>(ui.find("groupoverlay.incoming"));
  incoming->set_active(!incoming->get_active());
  EXPECT_TRUE(requested("/app_group_logchange", "grpId=3", 10s, ui));

  // A call rings at the box: the dot pulses; a click picks it up with an
  // INVITE that replaces the ringing dialog.
  ASSERT_TRUE(ui.waitFor([&] { return iconIn(ui.find("topbar.vmb"))->badge() == Badge::animated; }, 15s));
  ui.click("topbar.vmb");
  ASSERT_TRUE(ui.waitFor(
      [&] { return fileText(peers_->boxMessages).find("Replaces: pbx-call-1") != std::string::npos; }, 15s));
  const std::string messages = fileText(peers_->boxMessages);
  EXPECT_NE(messages.find("INVITE sip:" + peers_->boxNumber() + "@"), std::string::npos);
  EXPECT_NE(messages.find("Replaces: pbx-call-1;to-tag=L1;from-tag=R1"), std::string::npos);

  // Bob calls and gives up: the call list's entry gets its dot.
  app.settle(2s);  // the refused pick-up has ended
  auto* callLog = iconIn(ui.find("sidebar.callLog"));
  ASSERT_NE(callLog, nullptr);
  EXPECT_EQ(callLog->badge(), Badge::none);
  auto caller = startSipp(peers_->dir.path(), "caller",
                          wrapper_test::cancellingCaller(app.username(), app.kamailio().port(), freePort(), "Bob", "bob", 0),
                          freePort(), "127.0.0.1:" + std::to_string(app.kamailio().port()));
  EXPECT_TRUE(ui.waitFor([&] {
    auto* icon = iconIn(ui.find("sidebar.callLog"));
    return icon && icon->badge() != Badge::none;
  }, 20s));
  EXPECT_EQ(caller->wait(10s), 0) << fileText(peers_->dir.path() / "caller.err");
}

}  // namespace
