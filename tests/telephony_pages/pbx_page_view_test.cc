// The PBX page on the X display, on the GTK thread with the real relay and
// configuration managers against the PBX mock over HTTPS.
#include <gtest/gtest.h>
#include <gtkmm/comboboxtext.h>
#include <gtkmm/label.h>

#include "l10n/s.h"

#include "feature_handling/pbx_setup_managers.h"
#include "pages_view_fixture.h"
#include "views/pbx/pbx_page_view.h"

namespace {

using namespace std::chrono_literals;
using pbxtest::jsonAnswer;

using PbxPageViewTest = telpagestest::PagesViewTest;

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
