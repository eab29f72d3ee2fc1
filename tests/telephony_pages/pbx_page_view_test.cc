// The PBX page on the X display, on the GTK thread with the real relay and
// configuration managers against the PBX mock over HTTPS.
#include <gtest/gtest.h>
#include <gtkmm/comboboxtext.h>
#include <gtkmm/label.h>

#include "l10n/s.h"

#include "feature_handling/pbx_setup_managers.h"
#include "feature_handling/pbx_web_api.h"
#include "https_test_server.h"
#include "memory_config_box.h"
#include "pbx_features_fixture.h"
#include "temp_home.h"
#include "test_call_control.h"
#include "ui_harness.h"
#include "views/pbx/pbx_page_view.h"

namespace {

using namespace std::chrono_literals;
using pbxtest::jsonAnswer;

class PbxPageViewTest : public nettest::MakerRootTest {
 protected:
  void SetUp() override {
    MakerRootTest::SetUp();
    thread_local TestCallControl cc;
    thread_local std::unique_ptr<MemoryConfigSource> source;
    cc.identityValue.username = "201";
    cc.identityValue.domain = "pbx.example";
    installCallControl(&cc);
    cc_ = &cc;
    source = std::make_unique<MemoryConfigSource>(store_);
    setConfigBoxSource(source.get());
  }
  void serve(UiHarness& ui, const Json& routes) {
    server_ = std::make_unique<nettest::HttpsTestServer>(pki_->good, routes, work_.path());
    Identity id;
    id.domain = "localhost:" + std::to_string(server_->port());
    id.username = "201";
    id.password = "sip-secret";
    store_->put("identity", id);
    auto started = feature_handling::PbxWebApi::instance().started();
    ASSERT_TRUE(ui.waitFor([&] { return started.isDone(); }, 5s));
    cc_->setMode(pj::Mode::registered);
  }
  int sent(const std::string& path, const std::string& query) {
    int n = 0;
    for (const auto& r : server_->requests())
      if (r["path"] == path && r["query"].get<std::string>().find(query) != std::string::npos) n++;
    return n;
  }

  TempHome home_;
  TempDir work_;
  std::shared_ptr<MemoryConfigStore> store_ = std::make_shared<MemoryConfigStore>();
  TestCallControl* cc_ = nullptr;
  std::unique_ptr<nettest::HttpsTestServer> server_;
};

TEST_F(PbxPageViewTest, RelayResetsAfterFiveSecondsAndTheChosenConfigurationIsSent) {
  UI_HARNESS(ui);
  serve(ui, {{"/app_konfig_get", jsonAnswer(R"([{"id": 1, "bezeich": "Tag", "identnummer": "1", "current": true},
                                                {"id": 2, "bezeich": "Nacht", "identnummer": "2", "current": false}])")},
             {"/app_relais_list", jsonAnswer(R"([{"id": 7, "name": "Door", "identnummer": 41, "modus": 1}])")},
             {"/app_relais_set", jsonAnswer(R"({"successful": true})")},
             {"/app_konfig_set", jsonAnswer(R"({"successful": true})")}});
  PbxPageView view;
  ui.show(view);
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("pbx.relay_7") && ui.find("pbx.active_config"); }, 5s));
  EXPECT_EQ(ui.find("pbx.empty"), nullptr);
  EXPECT_EQ(ui.textOf("pbx.relay_7_mark"), "\u25CB");

  ui.click("pbx.relay_7");
  ASSERT_TRUE(ui.waitFor([&] { return ui.textOf("pbx.relay_7_mark") == "\u25C9"; }, 5s));
  EXPECT_FALSE(ui.find("pbx.relay_7")->get_sensitive());
  EXPECT_EQ(sent("/app_relais_set", "id=7"), 1);

  auto* menu = dynamic_cast<Gtk::ComboBoxText*>(ui.find("pbx.active_config"));
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu->get_active_text(), "Tag");
  menu->set_active(1);
  ASSERT_TRUE(ui.waitFor([&] { return sent("/app_konfig_set", "configId=2") == 1; }, 5s));

  // The relay reads off again 5 s after it was switched on.
  ASSERT_TRUE(ui.waitFor([&] { return ui.textOf("pbx.relay_7_mark") == "\u25CB"; }, 8s));
  EXPECT_TRUE(ui.find("pbx.relay_7")->get_sensitive());
  auto* chosen = dynamic_cast<Gtk::ComboBoxText*>(ui.find("pbx.active_config"));
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(chosen->get_active_text(), "Nacht");

  // Registration lost: both lists go, the page shows its one text.
  cc_->setMode(pj::Mode::idle);
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("pbx.empty") != nullptr; }, 5s));
  EXPECT_EQ(ui.textOf("pbx.empty"), S::current().pbxNoRelaysAndConfigs());
  EXPECT_EQ(ui.find("pbx.relay_7"), nullptr);
}

}  // namespace
