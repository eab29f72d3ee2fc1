// The voicemail page on the test run's X display before the PBX's lists are
// known: one "All voicemails" tab with the empty list's text, no own-box
// switch, and the page closes cleanly.
#include <gtest/gtest.h>

#include "l10n/s.h"
#include "memory_config_box.h"
#include "recording_context.h"
#include "temp_home.h"
#include "test_call_control.h"
#include "ui_harness.h"
#include "views/voicemail/voicemail_widget_view.h"

namespace {

TEST(VoicemailView, WithoutListsOneAllTabWithTheEmptyText) {
  UI_HARNESS(ui);
  TempHome home;
  auto store = std::make_shared<MemoryConfigStore>();
  installMemoryConfigHere(store);
  TestCallControl control;
  installCallControl(&control);
  RecordingContext context;
  {
    VoicemailWidgetView page(context, "all", nullptr);
    ui.show(page);
    ASSERT_TRUE(ui.waitFor([&] { return ui.find("tabs.title") != nullptr; }));
    EXPECT_EQ(ui.textOf("tabs.title"), S::current().allVoicemailsTitle());
    EXPECT_EQ(page.model().titles(), std::vector<std::string>{S::current().allVoicemailsTitle()});
    ASSERT_NE(ui.find("voicemail.tab0.empty"), nullptr);
    EXPECT_EQ(ui.textOf("voicemail.tab0.empty"), S::current().vmBoxNoMessages("other"));
    EXPECT_FALSE(ui.find("voicemail.own_box")->get_visible()) << "the own box is not known";
  }
  ui.pump();
  installCallControl(nullptr);
}

}  // namespace
