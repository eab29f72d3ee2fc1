// The audio settings page's model without GTK: the in-memory config box,
// the real ringtone manager on the real media player (every player records
// what it plays to WAV files) and the worker's real sound-device list.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "helper/path_helper.h"
#include "helper/ringtone_manager.h"
#include "l10n/s.h"
#include "logging/logger.h"
#include "media/media_player.h"
#include "memory_config_box.h"
#include "pj/sound_device.h"
#include "recording_context.h"
#include "temp_home.h"
#include "ui/audio_setup/audio_setup_model.h"
#include "virtual_clock_scope.h"
#include "wav_files.h"
#include "worker_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The model lives on a worker while the test body runs on its own thread. Model calls therefore go
// through runOn, awaitOn or the helper on, whereas the store and the recorded toasts are read
// directly between those calls.
class AudioSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The virtual clock is installed before the worker starts and removed after the worker has
    // ended, so the worker never sees the time source change while it runs.
    if (virtualTime()) time_ = std::make_unique<VirtualClockScope>();
    worker_ = std::make_unique<ScopedWorker>("main");
    installMemoryConfig(**worker_, store_);
    fs::path recordings = out_.path();
    runOn(**worker_, [this, recordings] {
      S::load("en_US");
      media::defaultAudioOutput() = media::AudioOutput::recordTo(recordings);
      logging::setWorkerLevel(logging::Level::FINEST);
      // The sink runs on the worker and points into this fixture. It takes the lock because count
      // reads the same list from the test's thread, and TearDown removes it before the fixture
      // dies.
      logging::setWorkerRecordSink([this](const logging::LogRecord& r) {
        std::lock_guard lock(logMutex_);
        logged_.push_back(r);
      });
    });
  }
  void TearDown() override {
    // The model is destroyed on the worker that used it, then the ringtone manager, and the log
    // sink goes last so that messages of both are still caught. Only then may the worker itself
    // end.
    runOn(**worker_, [this] {
      model_.reset();
      RingtoneManager::resetInstance();
      logging::setWorkerRecordSink(nullptr);
    });
    worker_.reset();
    time_.reset();
  }
  // Derived fixtures override this to get the virtual clock. It works because SetUp asks, when the
  // object is complete; a call from the constructor would reach this version instead.
  virtual bool virtualTime() const { return false; }

  void make() {
    runOn(**worker_, [this] {
      AudioSetupPlatform platform;
      // Answers within the call itself with whatever chosen_ holds, so a test sets chosen_
      // beforehand. An empty optional plays the user cancelling the dialog.
      platform.chooseFile = [this](std::function<void(std::optional<std::string>)> done) {
        chooserOpened_++;
        done(chosen_);
      };
      platform.queryAudioDevices = [this] { queries_++; };
      model_ = std::make_unique<AudioSetupModel>(context_, platform);
    });
    // Returns when the model reports that it is ready; the settle that follows lets values stored
    // during loading come back as well.
    awaitOn(**worker_, [this] { return model_->ready(); });
    settle();
  }
  // The stored section comes back through the listener.
  void settle() {
    // The empty tasks give the worker three more turns, so that work queued in one turn can run in
    // a later one before the test looks at the result.
    for (int i = 0; i < 3; i++) runOn(**worker_, [] {});
  }
  // Runs the function on the worker with the model and returns its result. Tests use it even for a
  // single getter, to keep the model on one thread.
  template <typename F>
  auto on(F fn) {
    return runOn(**worker_, [this, fn] { return fn(*model_); });
  }
  // An empty result means that no section was ever stored, which is a valid outcome in tests that
  // put nothing first.
  std::optional<Sound> stored() {
    auto value = store_->get("sound");
    if (!value) return std::nullopt;
    return std::any_cast<Sound>(*value);
  }
  // Counts messages of one logger that begin with the prefix: rfind with position 0 can match at
  // the start only, and the comparison adds 0 or 1 to the sum.
  int count(const std::string& logger, const std::string& prefix) {
    std::lock_guard lock(logMutex_);
    int n = 0;
    for (const auto& r : logged_) n += r.loggerName == logger && r.message.rfind(prefix, 0) == 0;
    return n;
  }
  fs::path appFiles() { return getBasePath(PathType::appFiles); }
  // Writes into the folder the user would choose from, not into the application's own. The
  // extension changes nothing but the name: mine.flac is written by the same function as mine.wav.
  fs::path tone(const std::string& name, int ms) {
    fs::path file = source_.path() / name;
    wavtest::writeTone(file, ms);
    return file;
  }
  // What the three buttons and the own line show: play built-in, play own, add.
  std::vector<bool> buttons() {
    return on([](AudioSetupModel& m) {
      return std::vector<bool>{m.playEnabled(true), m.playEnabled(false), m.addEnabled()};
    });
  }
  bool chooseFile(const fs::path& file) {
    chosen_ = file.string();
    on([](AudioSetupModel& m) {
      m.addRingtone();
      return 0;
    });
    return waitUntil([this] { return !on([](AudioSetupModel& m) { return m.changeRunning(); }); });
  }

  std::unique_ptr<VirtualClockScope> time_;
  TempHome home_;
  TempDir out_;
  TempDir source_;
  std::shared_ptr<MemoryConfigStore> store_ = std::make_shared<MemoryConfigStore>();
  std::unique_ptr<ScopedWorker> worker_;
  RecordingContext context_;
  std::unique_ptr<AudioSetupModel> model_;
  std::optional<std::string> chosen_;
  int chooserOpened_ = 0;
  int queries_ = 0;
  std::mutex logMutex_;
  std::vector<logging::LogRecord> logged_;
};

TEST_F(AudioSetupTest, WithoutOwnFileTheOwnChoiceIsStoredAsBuiltInAndItsLineIsInactive) {
  Sound sound;
  // The stored choice needs a file that does not exist in this fresh home. The model has to fall
  // back to the built-in tone and also correct the store, while the capture device must survive
  // that write.
  sound.useOwnRingtone = true;
  sound.captureDevice = "kept";
  store_->put("sound", sound);
  make();
  EXPECT_EQ(queries_, 1) << "opening asks for the device list";
  EXPECT_TRUE(on([](AudioSetupModel& m) { return m.loaded(); }));
  EXPECT_FALSE(on([](AudioSetupModel& m) { return m.ownRingtoneExists(); }));
  EXPECT_FALSE(on([](AudioSetupModel& m) { return m.userLineEnabled(); }));
  EXPECT_EQ(on([](AudioSetupModel& m) { return m.ringtone(); }), Ringtone::standard);
  EXPECT_EQ(buttons(), (std::vector<bool>{true, false, true}));
  // The correction reaches the store some time after loading, hence the wait. The first operand
  // guards the second against an empty optional.
  ASSERT_TRUE(waitUntil([this] { return stored() && stored()->useOwnRingtone == false; }));
  EXPECT_EQ(stored()->captureDevice, "kept");
}

TEST_F(AudioSetupTest, SwitchAndRadiosStoreTheirFieldAndKeepTheOthers) {
  fs::create_directories(appFiles());
  // The file is in place before make, because the model must find it on opening for the own line
  // to be active.
  wavtest::writeTone(appFiles() / "userRingtone.wav", 300);
  Sound sound;
  sound.playbackDevice = "speaker";
  sound.jitterBufferInit = 80;
  store_->put("sound", sound);
  make();
  EXPECT_TRUE(on([](AudioSetupModel& m) { return m.userLineEnabled(); }));
  awaitOn(**worker_, [this] { return model_->setIgnoreHidEvents(true); });
  settle();
  EXPECT_EQ(stored()->ignoreHidEvents, true);
  EXPECT_TRUE(on([](AudioSetupModel& m) { return m.ignoreHidEvents(); }));
  awaitOn(**worker_, [this] { return model_->chooseRingtone(Ringtone::usertone); });
  settle();
  EXPECT_EQ(stored()->useOwnRingtone, true);
  // The field stored by the previous step is checked again: a second write built from an outdated
  // copy of the section would bring its old value back.
  EXPECT_EQ(stored()->ignoreHidEvents, true);
  EXPECT_EQ(stored()->playbackDevice, "speaker");
  EXPECT_EQ(stored()->jitterBufferInit, 80);
  EXPECT_EQ(on([](AudioSetupModel& m) { return m.ringtone(); }), Ringtone::usertone);
  awaitOn(**worker_, [this] { return model_->chooseRingtone(Ringtone::standard); });
  settle();
  EXPECT_EQ(stored()->useOwnRingtone, false);
}

TEST_F(AudioSetupTest, NothingIsStoredBeforeTheSectionHasLoaded) {
  Sound sound;
  sound.captureDevice = "kept";
  store_->put("sound", sound);
  // The put just above is already in the log, so the test compares against this size and not
  // against zero.
  const std::size_t before = store_->putLog().size();
  runOn(**worker_, [this] {
    // Creation and both calls share one worker task, so no later task of that worker, such as one
    // delivering the loaded section, can run between them.
    model_ = std::make_unique<AudioSetupModel>(context_, AudioSetupPlatform{});
    (void)model_->setIgnoreHidEvents(true);
    (void)model_->chooseRingtone(Ringtone::usertone);
  });
  awaitOn(**worker_, [this] { return model_->ready(); });
  settle();
  EXPECT_EQ(store_->putLog().size(), before);
  EXPECT_EQ(stored()->ignoreHidEvents, false);
}

TEST_F(AudioSetupTest, APreviewKeepsTheButtonsInactiveUntilItEnds) {
  fs::create_directories(appFiles());
  // At 1.2 seconds the tone is long enough for the checks and the second press to happen while it
  // is still playing.
  wavtest::writeTone(appFiles() / "userRingtone.wav", 1200);
  make();
  ASSERT_EQ(buttons(), (std::vector<bool>{true, true, true}));
  const auto start = SteadyClock::now();
  // The returned task is dropped instead of awaited, so the test goes on while the preview plays.
  on([](AudioSetupModel& m) {
    (void)m.playPreview(false);
    return 0;
  });
  EXPECT_EQ(buttons(), (std::vector<bool>{false, false, false}));
  // A second press while it plays does nothing.
  on([](AudioSetupModel& m) {
    (void)m.playPreview(true);
    return 0;
  });
  ASSERT_TRUE(waitUntil([this] { return !on([](AudioSetupModel& m) { return m.previewPlaying(); }); }, 11s));
  const auto took = SteadyClock::now() - start;
  // The lower bound catches buttons freed at the start of the sound instead of its end; 1000 ms
  // leaves some room below the 1200 ms tone.
  EXPECT_GE(took, 1000ms);
  EXPECT_LE(took, 10500ms);
  EXPECT_EQ(buttons(), (std::vector<bool>{true, true, true}));
  auto files = wavtest::recordings(out_.path());
  double heard = 0;
  // Sums the audible time over all recordings, since every player writes its own. One playing
  // gives about 1.2 s; the tone played twice would give 2.4 s, beyond the upper limit of 1.5 s.
  for (const auto& file : files) heard += wavtest::readWav(file).audibleSeconds();
  EXPECT_NEAR(heard, 1.2, 0.3) << "the own tone, once";
}

TEST_F(AudioSetupTest, ABrokenOwnFileFreesTheButtons) {
  fs::create_directories(appFiles());
  // The stream is a temporary, so the file is written and closed at the end of this statement,
  // before the model opens.
  std::ofstream(appFiles() / "userRingtone.wav") << "no sound in here";
  make();
  const auto start = SteadyClock::now();
  on([](AudioSetupModel& m) {
    (void)m.playPreview(false);
    return 0;
  });
  ASSERT_TRUE(waitUntil([this] { return !on([](AudioSetupModel& m) { return m.previewPlaying(); }); }, 11s));
  // The wait above would accept up to 11 seconds. This tighter limit demands that the failed
  // loading itself frees the buttons, not some long timeout.
  EXPECT_LT(SteadyClock::now() - start, 5s);
  EXPECT_EQ(buttons(), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(count("RingtoneManager", "loading ringtone to test failed"), 1);
}

TEST_F(AudioSetupTest, ACancelledChooserChangesNothing) {
  make();
  const std::size_t before = store_->putLog().size();
  chosen_ = std::nullopt;
  on([](AudioSetupModel& m) {
    m.addRingtone();
    return 0;
  });
  settle();
  EXPECT_EQ(chooserOpened_, 1);
  // The log shows how far the action got: the press was noted and the chooser opened, but no file
  // counted as selected.
  EXPECT_EQ(count("AudioSetupPage", "button add new ringtone"), 1);
  EXPECT_EQ(count("AudioSetupPage", "own ringtone file selected"), 0);
  EXPECT_FALSE(on([](AudioSetupModel& m) { return m.ownRingtoneExists(); }));
  EXPECT_TRUE(context_.toasts.empty());
  EXPECT_EQ(store_->putLog().size(), before);
  EXPECT_FALSE(fs::exists(appFiles() / "userRingtone.wav"));
}

TEST_F(AudioSetupTest, AWavActivatesTheOwnLineButDoesNotChooseIt) {
  make();
  const fs::path file = tone("mine.wav", 300);
  // The add button is inactive while the copy runs.
  const bool inactiveWhileCopying = on([file](AudioSetupModel& m) {
    (void)m.ringtoneChosen(file.string());
    // Read in the same worker task as the call, so the end of the copy cannot be handled on the
    // worker in between and free the button too early.
    return m.changeRunning() && !m.addEnabled();
  });
  EXPECT_TRUE(inactiveWhileCopying);
  ASSERT_TRUE(waitUntil([this] { return !on([](AudioSetupModel& m) { return m.changeRunning(); }); }));
  EXPECT_TRUE(on([](AudioSetupModel& m) { return m.ownRingtoneExists(); }));
  EXPECT_TRUE(on([](AudioSetupModel& m) { return m.userLineEnabled(); }));
  EXPECT_EQ(on([](AudioSetupModel& m) { return m.ringtone(); }), Ringtone::standard);
  EXPECT_TRUE(fs::exists(appFiles() / "userRingtone.wav"));
  // Both outcomes are right: no section stored at all, or one whose choice is not the own
  // ringtone. Adding a file must not select it.
  EXPECT_TRUE(!stored() || stored()->useOwnRingtone != true);
  EXPECT_TRUE(context_.toasts.empty());
  EXPECT_EQ(count("AudioSetupPage", "own ringtone file selected"), 1);
}

TEST_F(AudioSetupTest, AFlacGivesTheToastAndChangesNothing) {
  make();
  // The texts were loaded on the worker in SetUp, so the expected message is fetched there too.
  const std::string error = runOn(**worker_, [] { return S::current().errorSettingNewRingtone(); });
  ASSERT_TRUE(chooseFile(tone("mine.flac", 300)));
  EXPECT_EQ(context_.toasts, (std::vector<std::string>{error}));
  EXPECT_FALSE(on([](AudioSetupModel& m) { return m.ownRingtoneExists(); }));
  EXPECT_FALSE(fs::exists(appFiles() / "userRingtone.flac"));
  EXPECT_TRUE(on([](AudioSetupModel& m) { return m.addEnabled(); }));
}

TEST_F(AudioSetupTest, AChangeWhileTheOwnRingtoneRingsGivesTheToast) {
  make();
  const std::string error = runOn(**worker_, [] { return S::current().errorSettingNewRingtone(); });
  // The first file lasts 3 s and the later one 0.3 s, so the length alone tells at the end which
  // of them is in place.
  ASSERT_TRUE(chooseFile(tone("mine.wav", 3000)));
  ASSERT_TRUE(context_.toasts.empty());
  awaitOn(**worker_, [this] { return model_->chooseRingtone(Ringtone::usertone); });
  // The choice travels from the store to the ringtone manager, which follows later than the
  // awaited call; playing before that could start the built-in tone.
  ASSERT_TRUE(waitUntil([this] { return runOn(**worker_, [] { return RingtoneManager::instance().useOwnRingtone(); }); }));
  // The player for the own ringtone is in place (a rebuild awaited here wins over one still running).
  awaitOn(**worker_, [] {
    Sound own;
    own.useOwnRingtone = true;
    return RingtoneManager::instance().onNewSound(own);
  });
  awaitOn(**worker_, [] { return RingtoneManager::instance().playRingtone(); });
  ASSERT_TRUE(runOn(**worker_, [] { return RingtoneManager::instance().ringtonePlaying(); }));
  ASSERT_TRUE(chooseFile(tone("other.wav", 300)));
  // Exactly one toast is expected. The list was empty after the first file, so it can come only
  // from the attempt made while the tone was ringing.
  EXPECT_EQ(context_.toasts, (std::vector<std::string>{error}));
  EXPECT_NEAR(wavtest::readWav(appFiles() / "userRingtone.wav").seconds(), 3.0, 0.01) << "the ringing file stays";
  awaitOn(**worker_, [] { return RingtoneManager::instance().stop(); });
}

// Uses the virtual clock so that the two-second limit can be tested to the millisecond without
// waiting.
class AudioSetupDeviceListTest : public AudioSetupTest {
 protected:
  bool virtualTime() const override { return true; }
  // Hands the worker a list of numbered devices as if it had just been reported: report(1) yields
  // dev0 alone, report(2) yields dev0 and dev1.
  void report(int devices) {
    runOn(**worker_, [devices] {
      Json list = Json::array();
      for (int i = 0; i < devices; i++) {
        list.push_back(Json{{"id", i}, {"name", "dev" + std::to_string(i)}, {"driver", "ALSA"}, {"caps", 3},
                            {"inputCount", 1}, {"outputCount", 2}});
      }
      pj::SoundDevice::instance().updateAudioDevices(Json{{"devices", list}});
    });
    settle();
  }
};

TEST_F(AudioSetupDeviceListTest, ListsWithinTwoSecondsOfTheLastAreLoggedOnce) {
  make();
  EXPECT_TRUE(on([](AudioSetupModel& m) { return m.loaded(); })) << "the body needs no device list";
  report(1);
  EXPECT_EQ(count("AudioSetupPage", "_updateDeviceList: deviceInfos="), 1);
  EXPECT_EQ(count("AudioSetupPage",
                  "_updateDeviceList: deviceInfos=[AudioDevicInfo(id: 0, name: dev0, inputCount: 1, outputcount: 2)]"),
            1);
  // The steps add up from the logged list at 0 ms: nothing at 1000, nothing at 2000, a line at
  // 2001. Lists that were not logged must not restart the period, or the one at 2001 would be just
  // 1 ms after its predecessor.
  time_->clock->advance(1000ms);
  report(2);
  EXPECT_EQ(count("AudioSetupPage", "_updateDeviceList: deviceInfos="), 1) << "1 s after the last";
  time_->clock->advance(1000ms);
  report(2);
  EXPECT_EQ(count("AudioSetupPage", "_updateDeviceList: deviceInfos="), 1) << "2000 ms are not more than 2000";
  time_->clock->advance(1ms);
  report(2);
  EXPECT_EQ(count("AudioSetupPage", "_updateDeviceList: deviceInfos="), 2);
}

}  // namespace
