/*
 * Drives the ringtone manager through ringing, previews, file changes and failures, and judges the
 * outcome by two traces: the log messages gathered from the worker and the WAV files written in
 * place of sound. Calls on the manager instance run on the "main" worker, while the test thread
 * waits for their result or polls with waitUntil. An own ringtone needs two things, the copied
 * file and the stored choice in the Sound section. SetUp redirects audio and logging before a test
 * body creates the manager, and TearDown drops the manager before its worker ends.
 */
#include "helper/ringtone_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "call_control/desktop_shell.h"
#include "config/config.h"
#include "helper/path_helper.h"
#include "helper/worker_config_init.h"
#include "logging/logger.h"
#include "media/media_player.h"
#include "store_test_util.h"
#include "temp_home.h"
#include "wav_files.h"
#include "worker_test_util.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The manager on a main worker with the real storage worker; every player
// records what it plays into `out`.
class RingtoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* keyring = std::getenv("SOFTPHONE_TEST_KEYRING");
    // A skip returns here before the worker is made, which is why TearDown has to check for one.
    if (!keyring || !*keyring) GTEST_SKIP() << "needs with_keyring.sh";
    store_test::stopStorageWorker();
    worker = std::make_unique<ScopedWorker>("main");
    std::string folder = boxes.path().string();
    fs::path recordings = out.path();
    on([this, folder, recordings] {
      initWorkerConfig(IsolateId::pj, folder, std::chrono::seconds(5));
      media::defaultAudioOutput() = media::AudioOutput::recordTo(recordings);
      logging::setWorkerRecordSink([this](const logging::LogRecord& r) {
        // The sink is called for the worker's records while the test thread counts them, so both
        // sides take the mutex.
        std::lock_guard lock(logMutex);
        logged.push_back(r);
      });
    });
  }

  void TearDown() override {
    if (worker) {
      // The reset has to run on the worker, so it must come before the worker is dropped.
      on([] { RingtoneManager::resetInstance(); });
      worker.reset();
    }
    store_test::stopStorageWorker();
  }

  // For plain calls that give their result at once. Manager functions that return a task go
  // through awaitOn, which waits for the task to finish.
  template <typename F>
  auto on(F fn) -> std::invoke_result_t<F> {
    return runOn(**worker, fn);
  }

  // The manager of the worker, once its first player is built.
  void startManager() {
    awaitOn(**worker, [] { return RingtoneManager::instance().ready(); });
  }

  // Starts from a fresh Sound, so its other fields are stored with their defaults. A failing
  // ASSERT leaves only this helper; the calling test records the failure and runs on.
  void storeOwnChoice(bool own) {
    ASSERT_TRUE(awaitOn(**worker, [own] {
      Sound sound;
      sound.useOwnRingtone = own;
      return RingtoneManager::instance().storeObject(sound);
    }));
  }

  // Empty when no value could be read. That is not the same as a stored false, so a comparison
  // with false passes only when a Sound was really read.
  std::optional<bool> storedOwnChoice() {
    auto value = awaitOn(**worker, [] { return Config::getSectionOrDefault(CfgCat::sound); });
    if (!value) return std::nullopt;
    return std::any_cast<Sound>(*value).useOwnRingtone;
  }

  bool change(const fs::path& file) {
    std::string path = file.string();
    return awaitOn(**worker, [path] { return RingtoneManager::instance().changeUserRingtone(path); });
  }

  // Makes a copy of a tone of `ms` the chosen own ringtone.
  void chooseOwnTone(int ms) {
    // The file is copied in before the choice is stored, so the choice already has a ringtone to
    // refer to. The waits then follow the switch step by step: the manager's flag, the log line of
    // the new setup and a second recording beside the first player's.
    auto tone = source.path() / "mine.wav";
    wavtest::writeTone(tone, ms);
    ASSERT_TRUE(change(tone));
    storeOwnChoice(true);
    ASSERT_TRUE(waitUntil([&] { return on([] { return RingtoneManager::instance().useOwnRingtone(); }); }));
    ASSERT_TRUE(waitUntil([&] { return count("setup controller user ringtone") > 0; }));
    // The rebuilt player is in place.
    ASSERT_TRUE(waitUntil([&] { return recordingFiles().size() >= 2; }));
  }

  // Matches the whole message and counts from SetUp onwards, so a test that expects a further
  // message must compare with an earlier count.
  int count(const std::string& message) {
    std::lock_guard lock(logMutex);
    return static_cast<int>(
        std::count_if(logged.begin(), logged.end(), [&](const auto& r) { return r.message == message; }));
  }

  // The tests take back() as the newest recording, so they depend on this list being in order of
  // creation.
  std::vector<fs::path> recordingFiles() { return wavtest::recordings(out.path()); }
  double seconds(const fs::path& file) { return wavtest::readWav(file).seconds(); }
  // Sums over all recordings, so zero means that no player was heard, not just that the last one
  // was silent.
  double audibleEverywhere() {
    double total = 0;
    for (const auto& file : recordingFiles()) total += wavtest::readWav(file).audibleSeconds();
    return total;
  }
  fs::path appFiles() { return getBasePath(PathType::appFiles); }

  TempHome home;
  TempDir boxes;
  TempDir out;
  TempDir source;
  // Must be ended in TearDown. Members are destroyed in reverse order, so logged and logMutex
  // would otherwise go first, while the worker's log sink still uses them.
  std::unique_ptr<ScopedWorker> worker;
  std::mutex logMutex;
  std::vector<logging::LogRecord> logged;
};

TEST_F(RingtoneTest, TheRingtoneLoopsAndStopEndsIt) {
  startManager();
  chooseOwnTone(400);
  awaitOn(**worker, [] { return RingtoneManager::instance().playRingtone(); });
  EXPECT_EQ(count("playing ringtone"), 1);
  EXPECT_TRUE(on([] { return RingtoneManager::instance().ringtonePlaying(); }));
  // Leaves room for two full lengths of the 400 ms tone (800 ms) plus 300 ms for the player to
  // start.
  std::this_thread::sleep_for(1100ms);
  fs::path playing = recordingFiles().back();

  auto askedToStop = Clock::now();
  // Read before the stop is requested, so the growth up to afterStop is what was recorded while
  // stopping.
  double atStop = seconds(playing);
  awaitOn(**worker, [] { return RingtoneManager::instance().stop(); });
  EXPECT_LT(Clock::now() - askedToStop, 1s);
  EXPECT_GT(atStop, 0.45);  // more than one length of the tone: it looped
  EXPECT_FALSE(on([] { return RingtoneManager::instance().ringtonePlaying(); }));
  EXPECT_EQ(count("stopping ringtone"), 1);
  double afterStop = seconds(playing);
  EXPECT_LT(afterStop - atStop, 1.0);  // no more than the stop took
  std::this_thread::sleep_for(300ms);
  // Exact equality is meant: a recording that grows at all after the stop returned is still being
  // played.
  EXPECT_EQ(seconds(playing), afterStop);

  // It rings again from the start.
  awaitOn(**worker, [] { return RingtoneManager::instance().playRingtone(); });
  std::this_thread::sleep_for(300ms);
  // The path is still the one from the first ring, so the second ring must continue the same
  // recording.
  EXPECT_GT(seconds(playing), afterStop);
  awaitOn(**worker, [] { return RingtoneManager::instance().stop(); });
}

TEST_F(RingtoneTest, AStopWhileThePlayerLoadsLeavesNoSound) {
  // No player yet: the first playRingtone builds one, and the stop comes meanwhile.
  auto tasks = std::make_shared<std::vector<rt::Task<void>>>();
  // Both calls are made in one job on the worker, so the stop is requested before the test waits
  // for anything. The tasks are kept in a shared vector so that they outlive this job.
  on([tasks] {
    auto& manager = RingtoneManager::instance();
    tasks->push_back(manager.playRingtone());
    tasks->push_back(manager.stop());
  });
  ASSERT_TRUE(waitUntil([&] { return count("could not load the ringtone player or stopWasRequested=true") == 1; }));
  // Gives a late start time to show up in the log and the recordings before their absence is
  // checked.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(count("playing ringtone"), 0);
  EXPECT_EQ(audibleEverywhere(), 0.0);
  EXPECT_FALSE(on([] { return RingtoneManager::instance().ringtonePlaying(); }));
  // The tasks are destroyed on the worker that created them.
  on([tasks] { tasks->clear(); });
}

TEST_F(RingtoneTest, APreviewIsCutAfterTenSecondsAndASecondIsIgnored) {
  startManager();
  // A minute long: a preview left uncut runs far past any stall bound.
  auto tone = source.path() / "long.wav";
  wavtest::writeTone(tone, 60000);
  ASSERT_TRUE(change(tone));
  size_t before = recordingFiles().size();
  auto start = Clock::now();
  // startOn hands back a future instead of waiting, because the test must look at the manager
  // while the preview runs. The argument false selects the own ringtone, and the file alone is
  // enough: the own choice was never stored here.
  auto preview = startOn(**worker, [] { return RingtoneManager::instance().playRingtoneExample(false); });
  ASSERT_TRUE(waitUntil([&] { return count("playing ringtone") == 1; }));
  EXPECT_TRUE(on([] { return RingtoneManager::instance().previewPlaying(); }));
  // Ignored while the first plays: no player is made for it.
  awaitOn(**worker, [] { return RingtoneManager::instance().playRingtoneExample(true); });
  ASSERT_EQ(preview.wait_for(60s), std::future_status::ready);
  auto took = Clock::now() - start;
  // Just under ten seconds, to allow for small timing differences; a preview that ended early
  // would fail here.
  EXPECT_GT(took, 9800ms);
  // The cut is the recording's length below; this bounds a stall (with the
  // player's start, 12.8 s on two cores running six tests).
  EXPECT_LT(took, 30s);
  auto files = recordingFiles();
  // One new recording for the first preview. A player made for the ignored one would give before +
  // 2.
  ASSERT_EQ(files.size(), before + 1);
  EXPECT_NEAR(seconds(files.back()), 10.0, 0.3);
  EXPECT_FALSE(on([] { return RingtoneManager::instance().previewPlaying(); }));
  EXPECT_EQ(count("playing ringtone"), 1);
}

TEST_F(RingtoneTest, APreviewOfAMissingOwnRingtoneOnlyWarns) {
  startManager();
  awaitOn(**worker, [] { return RingtoneManager::instance().playRingtoneExample(false); });
  EXPECT_EQ(count("playRingtoneExample: no user ringtone set, nothing to play"), 1);
  EXPECT_FALSE(on([] { return RingtoneManager::instance().previewPlaying(); }));
}

TEST_F(RingtoneTest, AnOwnRingtoneDeletedOutsideGivesTheStandardAndClearsTheChoice) {
  startManager();
  chooseOwnTone(300);
  EXPECT_EQ(storedOwnChoice(), true);
  auto file = on([] { return RingtoneManager::instance().userRingtoneFile(); });
  ASSERT_TRUE(file);
  fs::remove(*file);

  // The standard ringtone may have been set up before, so only a rise above this count shows the
  // fallback.
  int standardBefore = count("setup controller standard ringtone");
  // The same value as already stored. Storing it again is what makes the manager notice the lost
  // file and write false back.
  storeOwnChoice(true);  // the settings page chooses it again
  ASSERT_TRUE(waitUntil([&] { return storedOwnChoice() == false; }));
  ASSERT_TRUE(waitUntil([&] { return count("setup controller standard ringtone") > standardBefore; }));
  EXPECT_FALSE(on([] { return RingtoneManager::instance().useOwnRingtone(); }));
  EXPECT_FALSE(on([] { return RingtoneManager::instance().userRingtoneFile(); }));

  // And the standard rings.
  awaitOn(**worker, [] { return RingtoneManager::instance().playRingtone(); });
  std::this_thread::sleep_for(600ms);
  awaitOn(**worker, [] { return RingtoneManager::instance().stop(); });
  EXPECT_GT(wavtest::readWav(recordingFiles().back()).audibleSeconds(), 0.2);
}

TEST_F(RingtoneTest, ChosenFilesAreCopiedUnderTheirExtensionOrRefused) {
  startManager();
  auto song = source.path() / "song.MP3";
  // The upper-case extension is deliberate: the copy is expected to keep it as it is.
  fs::copy_file(RingtoneManager::standardRingtonePath(), song);
  ASSERT_TRUE(change(song));
  auto copy = appFiles() / "userRingtone.MP3";
  EXPECT_TRUE(fs::exists(copy));
  EXPECT_EQ(on([] { return RingtoneManager::instance().userRingtoneFile(); }), copy.string());

  // Refused with nothing changed: a kind the lookup would not find again,
  // and a file without extension in a folder with a dot.
  fs::create_directories(source.path() / "a.b");
  // Searching the whole path for its last dot would find the one in the folder name and take
  // "b/tone" as the extension.
  std::ofstream(source.path() / "a.b" / "tone") << "x";
  std::ofstream(source.path() / "tone.flac") << "x";
  for (const fs::path& refused : {source.path() / "tone.flac", source.path() / "a.b" / "tone"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(change(refused));
    EXPECT_TRUE(fs::exists(copy));
    EXPECT_EQ(on([] { return RingtoneManager::instance().userRingtoneFile(); }), copy.string());
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(appFiles())) names.push_back(entry.path().filename().string());
    // Comparing the full listing also catches leftovers, such as a partial copy or a backup.
    EXPECT_EQ(names, std::vector<std::string>{"userRingtone.MP3"});
  }

  // A new manager finds the copy.
  on([] { RingtoneManager::resetInstance(); });
  // The new manager has no memory of the earlier change, so its answer must come from the files on
  // disk.
  EXPECT_TRUE(awaitOn(**worker, [] { return RingtoneManager::instance().userRingtoneExists(); }));
  EXPECT_EQ(on([] { return RingtoneManager::instance().userRingtoneFile(); }), copy.string());
}

TEST_F(RingtoneTest, AFailingCopyKeepsTheOldRingtone) {
  startManager();
  auto first = source.path() / "first.mp3";
  fs::copy_file(RingtoneManager::standardRingtonePath(), first);
  ASSERT_TRUE(change(first));
  // Something that is no ringtone file blocks the new copy's name.
  fs::create_directories(appFiles() / "userRingtone.wav");
  auto second = source.path() / "second.wav";
  wavtest::writeTone(second, 200);
  EXPECT_FALSE(change(second));
  EXPECT_EQ(count("copy new ringtone failed - try to backup old ringtone"), 1);
  EXPECT_TRUE(fs::exists(appFiles() / "userRingtone.mp3"));
  // No backup may remain: the old ringtone must be back under its own name.
  EXPECT_FALSE(fs::exists(appFiles() / "userRingtone.mp3.bak"));
  EXPECT_EQ(on([] { return RingtoneManager::instance().userRingtoneFile(); }),
            (appFiles() / "userRingtone.mp3").string());
}

TEST_F(RingtoneTest, TheOwnRingtoneCannotBeReplacedWhileItRings) {
  startManager();
  chooseOwnTone(500);
  auto file = on([] { return RingtoneManager::instance().userRingtoneFile(); });
  awaitOn(**worker, [] { return RingtoneManager::instance().playRingtone(); });
  auto other = source.path() / "other.wav";
  wavtest::writeTone(other, 200);
  EXPECT_FALSE(change(other));
  EXPECT_EQ(on([] { return RingtoneManager::instance().userRingtoneFile(); }), file);
  // The refused change must not interrupt the ringing either.
  EXPECT_TRUE(on([] { return RingtoneManager::instance().ringtonePlaying(); }));
  awaitOn(**worker, [] { return RingtoneManager::instance().stop(); });
  // Once it is quiet the replacement works.
  EXPECT_TRUE(change(other));
}

}  // namespace

namespace {

TEST_F(RingtoneTest, CallControlsRingtoneIsTheManagers) {
  startManager();
  on([] {
    call_control::DesktopShell::instance().ringtone = std::make_shared<call_control::ManagedRingtone>();
    call_control::DesktopShell::instance().ringtone->play();
  });
  // play() is not awaited, so the test polls until the manager reports ringing.
  ASSERT_TRUE(waitUntil([&] { return on([] { return RingtoneManager::instance().ringtonePlaying(); }); }));
  on([] { call_control::DesktopShell::instance().ringtone->stop(); });
  ASSERT_TRUE(waitUntil([&] { return count("stopping ringtone") == 1; }));
  EXPECT_FALSE(on([] { return RingtoneManager::instance().ringtonePlaying(); }));
  // Clears the shell on the worker, before TearDown resets the manager behind its ringtone.
  on([] { call_control::DesktopShell::instance().reset(); });
}

}  // namespace
