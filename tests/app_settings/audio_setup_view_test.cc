// The audio settings page's view on the test run's X display with the
// in-memory config box and the real ringtone manager (null sound output).
#include <gtest/gtest.h>
#include <gtkmm/radiobutton.h>
#include <gtkmm/switch.h>

#include <chrono>
#include <filesystem>

#include "helper/path_helper.h"
#include "helper/ringtone_manager.h"
#include "l10n/s.h"
#include "media/media_player.h"
#include "memory_config_box.h"
#include "temp_home.h"
#include "ui_harness.h"
#include "views/audio_setup/audio_setup_view.h"
#include "views/register_views.h"
#include "views/screen_registry.h"
#include "wav_files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// View and model run on the test's own thread here, served by the GTK loop. Results are therefore
// awaited with ui.waitFor, which keeps that loop going, and not through a worker.
class AudioSetupViews : public ::testing::Test {
 protected:
  void SetUp() override {
    installMemoryConfigHere(store_);
    S::load("en_US");
    // With no output the previews make no sound on the machine, yet the buttons still have to
    // follow their start and end.
    media::defaultAudioOutput() = media::AudioOutput::none();
  }
  // The ringtone manager is one instance shared by the process; dropping it keeps a test's sounds
  // and settings out of the next.
  void TearDown() override { RingtoneManager::resetInstance(); }
  static AudioSetupPlatform platform() {
    AudioSetupPlatform p;
    p.chooseFile = [](std::function<void(std::optional<std::string>)> done) { done(std::nullopt); };
    p.queryAudioDevices = [] {};
    return p;
  }
  // Needs a stored section. Tests that put none must check the store first, as the last wait of
  // the preview test does.
  Sound sound() { return std::any_cast<Sound>(*store_->get("sound")); }
  // The order is built-in play, own play, add. A result of {true, false, true} means that only the
  // own tone cannot be played.
  std::vector<bool> sensitive(UiHarness& ui) {
    std::vector<bool> out;
    for (const char* name : {"audio.ringtone_default.play", "audio.ringtone_user.play", "audio.ringtone_add"}) {
      out.push_back(ui.find(name)->is_sensitive());
    }
    return out;
  }
  TempHome home_;
  std::shared_ptr<MemoryConfigStore> store_ = std::make_shared<MemoryConfigStore>();
};

TEST_F(AudioSetupViews, TextsAndTheSwitchStoresItsField) {
  UI_HARNESS(ui);
  Sound stored;
  // Asks for an own ringtone although no file exists, which brings out the fallback to the
  // built-in tone further down.
  stored.useOwnRingtone = true;
  stored.captureDevice = "kept";
  store_->put("sound", stored);
  AudioSetupView page(platform());
  ui.show(page);
  ASSERT_TRUE(ui.waitFor([&] { return page.model().loaded() && ui.find("audio.ignore_hid_events")->is_sensitive(); }));
  const S& t = S::current();
  EXPECT_EQ(ui.textOf("audio.title"), t.audioSetupPageTitle());
  EXPECT_EQ(ui.textOf("audio.ignore_hid_events.title"), t.ignoreHidEventsTitle());
  EXPECT_EQ(ui.textOf("audio.ignore_hid_events.subtitle"), t.ignoreHidEventsDescription());
  EXPECT_EQ(ui.textOf("audio.ringtone_default"), t.RingtoneDefault());
  EXPECT_EQ(ui.textOf("audio.ringtone_user"), t.RingtoneUser());
  EXPECT_EQ(ui.textOf("audio.ringtone_add"), t.RingtoneAdd());
  // No own file: its line and play button are inactive and the built-in one shows chosen.
  EXPECT_FALSE(ui.find("audio.ringtone_user")->is_sensitive());
  EXPECT_TRUE(dynamic_cast<Gtk::RadioButton&>(*ui.find("audio.ringtone_default")).get_active());
  EXPECT_EQ(sensitive(ui), (std::vector<bool>{true, false, true}));
  // The fallback must reach the store too, not just the radio buttons, and it does so after the
  // page has been shown.
  ASSERT_TRUE(ui.waitFor([&] { return sound().useOwnRingtone == false; }));

  dynamic_cast<Gtk::Switch&>(*ui.find("audio.ignore_hid_events")).set_active(true);
  ASSERT_TRUE(ui.waitFor([&] { return sound().ignoreHidEvents == true; }));
  EXPECT_EQ(sound().captureDevice, "kept");
}

TEST_F(AudioSetupViews, APreviewKeepsTheThreeButtonsInactiveUntilItEnds) {
  UI_HARNESS(ui);
  fs::create_directories(getBasePath(PathType::appFiles));
  // Written before the page is built so that the own line starts active; one second leaves time to
  // observe the inactive buttons.
  wavtest::writeTone(fs::path(getBasePath(PathType::appFiles)) / "userRingtone.wav", 1000);
  AudioSetupView page(platform());
  ui.show(page);
  ASSERT_TRUE(ui.waitFor([&] { return sensitive(ui) == std::vector<bool>{true, true, true}; }));
  EXPECT_TRUE(ui.find("audio.ringtone_user")->is_sensitive());
  ui.click("audio.ringtone_user.play");
  // Waiting for the inactive state first is essential: the buttons are active before the click
  // takes effect, so the next wait could otherwise succeed without any preview having run.
  ASSERT_TRUE(ui.waitFor([&] { return sensitive(ui) == std::vector<bool>{false, false, false}; }, 2000ms));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(ui.waitFor([&] { return sensitive(ui) == std::vector<bool>{true, true, true}; }, 11000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // Choosing the own line stores it.
  ui.click("audio.ringtone_user");
  // No section was put in this test, so the store may be empty until the click is handled. Asking
  // get first keeps sound() from dereferencing nothing.
  ASSERT_TRUE(ui.waitFor([&] { return store_->get("sound") && sound().useOwnRingtone == true; }));
}

TEST_F(AudioSetupViews, TheScreenIsRegistered) {
  UI_HARNESS(ui);
  registerViews();
  ASSERT_TRUE(ScreenRegistry::instance().has(Screen::audioSetup));
  auto view = ScreenRegistry::instance().create(Screen::audioSetup);
  EXPECT_NE(dynamic_cast<AudioSetupView*>(view.get()), nullptr);
}

}  // namespace
