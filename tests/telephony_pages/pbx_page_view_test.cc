// The PBX page on the X display, on the GTK thread with the real relay and
// configuration managers against the PBX mock over HTTPS.
#include <gtest/gtest.h>
#include <gtkmm/comboboxtext.h>
#include <gtkmm/label.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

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

// A PBX answering with far more relays than a PBX has (20,000): the page
// lists the first RelaisManager::kMaxRelais, in order, built a piece per
// turn, so no turn of the window's loop holds it for long (the whole answer
// built in one turn held it 43 s and took 600 MiB).
TEST_F(PbxPageViewTest, AHugeRelayListIsCutAtTheBoundAndBuiltWithoutHoldingTheWindow) {
  UI_HARNESS(ui);
  constexpr std::size_t kListed = 20'000;
  constexpr std::size_t kTaken = feature_handling::RelaisManager::kMaxRelais;
  std::string relays = "[";
  for (std::size_t i = 0; i < kListed; i++) {
    char name[32];
    std::snprintf(name, sizeof name, "R%05zu", i);
    relays += std::string(i ? "," : "") + R"({"id": )" + std::to_string(i) + R"(, "name": ")" + name +
              R"(", "identnummer": 41, "modus": 1})";
  }
  relays += "]";
  serve(ui, {{"/app_konfig_get", jsonAnswer("[]")}, {"/app_relais_list", jsonAnswer(relays)}});
  ASSERT_TRUE(ui.waitFor(
      [] { return feature_handling::RelaisManager::instance().currentRelaisList().size() == kTaken; }, 60s));
  ASSERT_NO_FATAL_FAILURE(waitForAnswers(ui));
  const long memoryBefore = telpagestest::residentMiB();
  std::chrono::milliseconds longest{}, longestWork{};
  std::unique_ptr<PbxPageView> view;
  {
    telpagestest::LongestTurn turns;
    // The page reads the list again; its lines are built anew once that answer is in.
    const int reads = sent("/app_relais_list");
    view = std::make_unique<PbxPageView>();
    ui.show(*view);
    ASSERT_TRUE(ui.waitFor([&] { return sent("/app_relais_list") > reads; }, 20s));
    ASSERT_NO_FATAL_FAILURE(waitForAnswers(ui));
    ASSERT_TRUE(ui.waitFor([&] { return !view->building(); }, 60s));
    ui.pump();
    longest = turns.longest();
    longestWork = turns.longestWork();
  }
  std::fprintf(stderr, "%zu relays answered, longest turn %lld ms (%lld ms of work), memory +%ld MiB\n", kListed,
               static_cast<long long>(longest.count()), static_cast<long long>(longestWork.count()),
               telpagestest::residentMiB() - memoryBefore);
  // A stall bound with a wide margin, not a speed figure: the page's own
  // turns take tens of ms, the list's arrival at the model a few hundred.
  // Bounded in processor time: on two cores running six tests, a turn's
  // wall time also held seconds of waits for the X server and for a core.
  EXPECT_LT(longestWork, 1s);

  std::vector<std::string> names;
  telpagestest::namesInOrder(*view, "pbx.relay_", names);
  std::erase_if(names, [](const std::string& name) { return name.ends_with("_mark"); });
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < kTaken; i++) expected.push_back("pbx.relay_" + std::to_string(i));
  EXPECT_EQ(names, expected);
  EXPECT_EQ(ui.find("pbx.empty"), nullptr);
}

}  // namespace
