// The backup, information and log pages on the test run's X display, inside
// the frame that draws their dialogs.
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <gtkmm/entry.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/textview.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "command_output.h"
#include "app/license_registry.h"
#include "config/identity.h"
#include "config/live_config.h"
#include "l10n/s.h"
#include "logging/log_central.h"
#include "logging/logger.h"
#include "memory_config_box.h"
#include "temp_home.h"
#include "ui/app_colors.h"
#include "ui_harness.h"
#include "views/backup/import_export_view.h"
#include "views/info/info_page_view.h"
#include "views/log_page/log_page_view.h"
#include "views/root_frame.h"

namespace {

namespace fs = std::filesystem;

// A widget that is missing or is no text view gives an empty string, since dynamic_cast passes
// null through. Waiting loops can therefore call this before the dialog exists.
std::string bufferText(UiHarness& ui, const std::string& name) {
  auto* view = dynamic_cast<Gtk::TextView*>(ui.find(name));
  return view ? view->get_buffer()->get_text().raw() : "";
}

TEST(BackupView, ConsentThenShowMaskedAndCopyToTheClipboard) {
  UI_HARNESS(ui);
  TempHome home;
  auto store = std::make_shared<MemoryConfigStore>();
  installMemoryConfigHere(store);
  Identity identity;
  identity.username = "alice";
  identity.password = "s3cret-pw";
  store->put("identity", identity);
  S::load("en_US");
  RootFrame frame(navigatorKey());
  ImportExportView* page = nullptr;
  // The frame takes ownership of the view; page merely points at it.
  frame.addRoute("/", [&page] {
    auto view = std::make_unique<ImportExportView>();
    page = view.get();
    return view;
  });
  ui.show(frame);
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("backup.show") != nullptr; }));
  EXPECT_EQ(ui.textOf("backup.title"), S::current().importExport());

  ui.click("backup.show");
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("dialog.html") != nullptr; }));
  EXPECT_NE(bufferText(ui, "dialog.html_text").find("Legal notes on exporting"), std::string::npos);
  // Focus arrives only once the loop has drawn a frame, so it is waited for rather than checked at
  // once.
  EXPECT_TRUE(ui.waitFor([&] { return ui.find("dialog.field")->is_focus(); })) << "focused after the first frame";
  EXPECT_EQ(ui.find("dialog.field")->get_allocated_width(), 50);
  ui.type("dialog.field", "okay");
  ui.pressKey("dialog.field", GDK_KEY_Return);
  // Turns the loop so that a wrongly accepted "okay" would have closed the dialog before the
  // check.
  ui.pump();
  EXPECT_NE(ui.find("dialog.html"), nullptr) << "only ok accepts";
  // Emptied first, so that the next input does not join the refused one.
  dynamic_cast<Gtk::Entry*>(ui.find("dialog.field"))->set_text("");
  // The capital letter is deliberate: the word is accepted regardless of case.
  ui.type("dialog.field", "Ok");
  ui.pressKey("dialog.field", GDK_KEY_Return);
  // Both dialogs name their input dialog.field, an entry in the first and a text view in the
  // second. Waiting for the copy button's label makes sure that the second one is up before its
  // text is read.
  ASSERT_TRUE(ui.waitFor([&] { return ui.textOf("dialog.button0") == S::current().copyLabel(); }));
  const std::string shown = bufferText(ui, "dialog.field");
  EXPECT_NE(shown.find("alice"), std::string::npos);
  // The dialog must hide the password, while the clipboard checked below carries it in full.
  EXPECT_EQ(shown.find("s3cret-pw"), std::string::npos);
  EXPECT_FALSE(dynamic_cast<Gtk::TextView*>(ui.find("dialog.field"))->get_editable());
  ui.click("dialog.button0");
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("dialog.field") == nullptr; }));
  ui.pump();
  // The clipboard is served by this loop: read it from another thread.
  auto reading = std::async(std::launch::async, [] { return commandOutput("timeout 5 xclip -o -selection clipboard"); });
  // The command gives up after 5 seconds and the loop is turned for up to 6, so a failed read ends
  // as a result to compare. Waiting for zero seconds merely polls; blocking here would stop the
  // loop that serves the clipboard.
  ASSERT_TRUE(ui.waitFor([&] { return reading.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, std::chrono::seconds(6)));
  const std::string clip = reading.get();
  EXPECT_NE(clip.find("<password>s3cret-pw</password>"), std::string::npos) << clip;
}

TEST(InfoView, VersionLogoPerThemeAndTheLicences) {
  UI_HARNESS(ui);
  TempHome home;
  S::load("en_US");
  // The colour mode is shared by the whole process, so the test sets its starting value itself and
  // puts light back afterwards.
  Calors::setCurrentMode(Brightness::light);
  addLicenses();
  InfoPageView page;
  ui.show(page);
  EXPECT_EQ(ui.textOf("info.version"), "1.6.2");
  EXPECT_EQ(fs::path(page.logoShown()).filename(), "logo_name_bg_transparent_w256.png");
  auto* logo = dynamic_cast<Gtk::Image*>(ui.find("info.logo"));
  ASSERT_TRUE(logo && logo->get_pixbuf());
  EXPECT_EQ(logo->get_pixbuf()->get_height(), 350);
  // The mode is changed before the live setting, so it is already dark when the setting changes.
  Calors::setCurrentMode(Brightness::dark);
  LiveConfig::instance().setUseDarkMode(true);
  EXPECT_TRUE(ui.waitFor([&] {
    return fs::path(page.logoShown()).filename() == "logo_name_white_bg_transparent_w256.png";
  }));
  Calors::setCurrentMode(Brightness::light);
  LiveConfig::instance().setUseDarkMode(false);

  ui.click("info.license");
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("licenses.entry_0") != nullptr; }));
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(SOFTPHONE_DEFAULT_ASSETS_DIR) / "licenses")) {
    if (entry.path().extension() == ".txt") files++;
  }
  // Entries count from 0: with 3 licence files, text_2 is the last to exist and entry_3 must be
  // absent.
  EXPECT_EQ(ui.findAll("licenses.text_" + std::to_string(files - 1)).size(), 1u);
  EXPECT_TRUE(ui.findAll("licenses.entry_" + std::to_string(files)).empty());
  EXPECT_FALSE(ui.textOf("licenses.text_0").empty());
  ui.click("licenses.back");
  EXPECT_TRUE(ui.find("info.version")->is_visible());
}

TEST(LogViewOnScreen, NewestFirstColouredAndOneRedrawPerBurst) {
  UI_HARNESS(ui);
  TempHome home;
  S::load("en_US");
  Log::setConsoleSink([](const std::string&) {});
  auto init = LogCentral::instance().init(IsolateId::main);
  // The initialisation needs this thread's loop, so it is waited for by turning the loop; blocking
  // would never finish.
  ASSERT_TRUE(ui.waitFor([&] { return init.isDone(); }));
  LogPageView page;
  ui.show(page);
  EXPECT_EQ(ui.find("log.main.refresh"), nullptr);
  EXPECT_NE(ui.find("log.pj.refresh"), nullptr);
  EXPECT_EQ(ui.textOf("log.main.file"), LogCentral::fileNameOf(IsolateId::main));

  logging::Logger log("test");
  for (int i = 1; i <= 1500; i++) log.info("line " + std::to_string(i) + ".");
  log.warning("careful");
  // The warning is logged last, so once it shows, the lines before it have been taken in too.
  ASSERT_TRUE(ui.waitFor([&] { return bufferText(ui, "log.main.lines").find("careful") != std::string::npos; }));
  auto* view = dynamic_cast<Gtk::TextView*>(ui.find("log.main.lines"));
  auto buffer = view->get_buffer();
  // 1501 lines were logged and 1000 are kept: the warning, then 1500 down to 502. The count also
  // rules out a newline after the last line, which would add an empty one.
  EXPECT_EQ(buffer->get_line_count(), 1000);
  auto first = buffer->get_iter_at_line(0);
  EXPECT_TRUE(first.has_tag(buffer->get_tag_table()->lookup("warning")));
  auto second = buffer->get_iter_at_line(1);
  EXPECT_NE(buffer->get_text(second, buffer->get_iter_at_line(2)).raw().find("line 1500."), std::string::npos);
  EXPECT_FALSE(second.has_tag(buffer->get_tag_table()->lookup("warning")));
  // Index 999 is the last line, so its text runs to the buffer's end instead of to a following
  // line.
  auto last = buffer->get_iter_at_line(999);
  EXPECT_NE(buffer->get_text(last, buffer->end()).raw().find("line 502."), std::string::npos);

  // A burst of 10,000 lines: one redraw after it, and it is short.
  LogView& mainView = page.view(IsolateId::main);
  const int before = mainView.redraws();
  // The loop does not turn while these are logged, so they are all waiting when it does.
  for (int i = 0; i < 10000; i++) log.info("burst " + std::to_string(i));
  // Each turn of the loop until the redraw, timed on its own.
  std::chrono::steady_clock::duration longest{};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The time limit keeps a missing redraw from hanging the test. Each iteration is non-blocking,
  // so idle waiting does not count towards longest.
  while (mainView.redraws() == before && std::chrono::steady_clock::now() < end) {
    const auto start = std::chrono::steady_clock::now();
    g_main_context_iteration(nullptr, FALSE);
    longest = std::max(longest, std::chrono::steady_clock::now() - start);
  }
  // Lets any further redraw happen, so that a second one would show in the count.
  ui.pump();
  EXPECT_EQ(mainView.redraws(), before + 1);
  EXPECT_LT(longest, std::chrono::milliseconds(500));
}

}  // namespace
