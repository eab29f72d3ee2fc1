/*
 * Plays generated tones through the media player and judges the result by the player's state, its
 * change events and the WAV file it records instead of sounding. A test opens a source,
 * initializes the player and then plays; each of these steps runs on one worker thread while the
 * test thread waits for it. The events are gathered and read on that same worker, so they need no
 * lock. Times are compared with tolerances, since playback runs against the real clock.
 */
#include "media/media_player.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "runtime/async.h"
#include "temp_home.h"
#include "wav_files.h"
#include "worker_test_util.h"

namespace {

using namespace std::chrono_literals;
using media::AudioOutput;
using media::MediaChange;
using media::MediaPlayer;
using media::PlaybackState;
using Clock = std::chrono::steady_clock;

// One player on a worker of its own; everything touching it runs there.
class MediaPlayerTest : public ::testing::Test {
 protected:
  TempHome home;
  TempDir dir;
  ScopedWorker worker{"main"};
  // The outer pointer is shared so that closures sent to the worker can hold the slot themselves;
  // the player inside it is created and destroyed on the worker.
  std::shared_ptr<std::unique_ptr<MediaPlayer>> player = std::make_shared<std::unique_ptr<MediaPlayer>>();
  // Only the kind of each change is kept. The list is not emptied by `open` or `TearDown`, so it
  // covers every player a test has opened.
  std::shared_ptr<std::vector<MediaChange>> events = std::make_shared<std::vector<MediaChange>>();

  std::filesystem::path recordFolder() const { return dir.path() / "out"; }

  std::filesystem::path tone(const char* name, int ms) {
    auto path = dir.path() / name;
    wavtest::writeTone(path, ms);
    return path;
  }

  // Without an output the player records into the test's folder, which is what `recording` reads.
  // `this` serves as the key of the callback and is used again to deregister it.
  void open(const std::string& source, std::optional<AudioOutput> output = std::nullopt) {
    auto folder = recordFolder();
    runOn(*worker, [this, source, output, folder] {
      *player = MediaPlayer::create(source, {output.value_or(AudioOutput::recordTo(folder))});
      (*player)->registerCallback({this}, [events = events](const auto& batch) {
        for (const auto& e : batch) events->push_back(e.change);
      });
    });
  }
  void initialize() {
    // `awaitOn` waits for the future the player returns and passes its error on as an exception;
    // `runOn` is for calls that answer at once.
    awaitOn(*worker, [p = player] { return (*p)->initialize(); });
  }
  void play() {
    awaitOn(*worker, [p = player] { return (*p)->play(); });
  }
  PlaybackState state() {
    return runOn(*worker, [p = player] { return (*p)->state(); });
  }
  media::Duration position() {
    return runOn(*worker, [p = player] { return (*p)->position(); });
  }
  bool saw(MediaChange change) {
    return runOn(*worker, [this, change] { return std::count(events->begin(), events->end(), change) > 0; });
  }
  // Exactly one file is expected. With none the check fails but an empty recording is returned, so
  // the calling test can go on to its own checks.
  wavtest::Recording recording() {
    auto files = wavtest::recordings(recordFolder());
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? wavtest::Recording{} : wavtest::readWav(files.back());
  }

  // Some tests call this themselves to close one player before opening the next. The null check
  // lets the framework's own call afterwards pass without effect.
  void TearDown() override {
    runOn(*worker, [this] {
      if (*player) {
        (*player)->deregister({this});
        (*player)->dispose();
        player->reset();
      }
    });
  }
};

TEST(MediaBackend, AnIdleProcessHasNotStartedGstreamer) {
  // The threadsafe style runs the binary anew for the child, so the answer does not depend on
  // tests that have already started GStreamer in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(media::backendStarted() ? 1 : 0), ::testing::ExitedWithCode(0), "");
}

TEST_F(MediaPlayerTest, PlaysAFileToTheEndInRealTime) {
  open(tone("one.wav", 1000).string());
  initialize();
  EXPECT_TRUE(media::backendStarted());
  EXPECT_EQ(state(), PlaybackState::ready);
  auto length = runOn(*worker, [p = player] { return (*p)->duration(); });
  ASSERT_TRUE(length.has_value());
  EXPECT_NEAR(length->count(), 1000, 20);

  auto start = Clock::now();
  play();
  // `play` finishes when playback has begun, not when it ends, so the state is still playing here.
  EXPECT_EQ(state(), PlaybackState::playing);
  ASSERT_TRUE(waitUntil([&] { return state() == PlaybackState::completed; }, 5s));
  auto elapsed = Clock::now() - start;
  // The lower limit shows that the 1000 ms tone was played at its own pace and not written out as
  // fast as possible.
  EXPECT_GT(elapsed, 850ms);
  EXPECT_LT(elapsed, 2500ms);
  auto rec = recording();
  EXPECT_EQ(rec.sampleRate, 8000);
  EXPECT_NEAR(rec.seconds(), 1.0, 0.1);
  EXPECT_NEAR(rec.audibleSeconds(), 1.0, 0.1);
  EXPECT_TRUE(saw(MediaChange::duration));
  EXPECT_TRUE(saw(MediaChange::position));
}

TEST_F(MediaPlayerTest, ALoopingPlayerStartsAgainUntilPaused) {
  open(tone("short.wav", 300).string());
  initialize();
  runOn(*worker, [p = player] { (*p)->setLooping(true); });
  play();
  // Three lengths and more. Every start again takes a moment between the end
  // and the new beginning, longer on a busy machine: waited for, not timed.
  EXPECT_TRUE(waitUntil([&] { return recording().seconds() > 0.9; }, 5s));
  // A player that is not looping would be completed by now, as 0.9 s is three times the 300 ms
  // tone.
  EXPECT_EQ(state(), PlaybackState::playing);
  EXPECT_TRUE(saw(MediaChange::looped));
  runOn(*worker, [p = player] { (*p)->pause(); });
  EXPECT_EQ(state(), PlaybackState::paused);
  double played = recording().seconds();
  EXPECT_GT(played, 0.9);
  // The pause is watched for a whole tone length, so a player still looping would add about 0.3 s,
  // far more than the 0.05 allowed.
  std::this_thread::sleep_for(300ms);
  EXPECT_NEAR(recording().seconds(), played, 0.05);
}

TEST_F(MediaPlayerTest, PauseHoldsThePositionAndSeekMovesIt) {
  open(tone("two.wav", 2000).string());
  initialize();
  play();
  std::this_thread::sleep_for(500ms);
  runOn(*worker, [p = player] { (*p)->pause(); });
  auto held = position();
  EXPECT_GT(held, 0ms);
  // The limit lies below the tone's 2000 ms, so the player was held on its way and had not run to
  // the end.
  EXPECT_LT(held, 1900ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_NEAR(position().count(), held.count(), 30);

  awaitOn(*worker, [p = player] { return (*p)->seekTo(1500ms); });
  EXPECT_NEAR(position().count(), 1500, 50);
  awaitOn(*worker, [p = player] { return (*p)->seekTo(0ms); });
  EXPECT_NEAR(position().count(), 0, 50);
  // Beyond the end is clamped to it.
  awaitOn(*worker, [p = player] { return (*p)->seekTo(10s); });
  EXPECT_LE(position(), 2000ms);
}

TEST_F(MediaPlayerTest, RatesChangeTheSpeedOfPlayback) {
  struct Case {
    double rate;
    double wallSeconds;
  };
  // The expected time is the length divided by the rate: 2 s / 2.0 = 1.0 s and 2 s / 1.5 = 1.33 s.
  for (Case c : {Case{2.0, 1.0}, Case{1.5, 1.33}}) {
    SCOPED_TRACE(c.rate);
    // The previous round's file has to go, because `recording` accepts only one.
    std::filesystem::remove_all(recordFolder());
    open(tone("rate.wav", 2000).string());
    initialize();
    runOn(*worker, [p = player, c] { (*p)->setPlaybackRate(c.rate); });
    EXPECT_EQ(runOn(*worker, [p = player] { return (*p)->playbackRate(); }), c.rate);
    auto start = Clock::now();
    play();
    ASSERT_TRUE(waitUntil([&] { return state() == PlaybackState::completed; }, 5s));
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_NEAR(wall, c.wallSeconds, 0.3);
    // All of the media was heard, in less time.
    EXPECT_NEAR(recording().seconds(), c.wallSeconds, 0.15);
    EXPECT_TRUE(saw(MediaChange::rate));
    TearDown();
  }
}

TEST_F(MediaPlayerTest, SourcesThatCannotPlayFail) {
  auto notAudio = dir.path() / "text.wav";
  std::ofstream(notAudio) << "this is no sound";
  // Four ways to fail: a file that does not exist, one whose content is not audio despite its
  // name, and two URI schemes the player does not take.
  for (std::string source : {(dir.path() / "missing.wav").string(), notAudio.string(),
                             std::string("ftp://127.0.0.1/tone.wav"), std::string("fd://0")}) {
    SCOPED_TRACE(source);
    open(source);
    EXPECT_THROW(initialize(), media::MediaError);
    EXPECT_EQ(state(), PlaybackState::failed);
    EXPECT_FALSE(runOn(*worker, [p = player] { return (*p)->errorText(); }).empty());
    // A failed player stays failed: a later `play` throws too instead of trying the source again.
    EXPECT_THROW(play(), media::MediaError);
    TearDown();
  }
}

TEST_F(MediaPlayerTest, WithoutASoundDevicePlaysToANullOutput) {
  // No sound server and no ALSA device in reach.
  setenv("PULSE_SERVER", "unix:/nonexistent/pulse", 1);
  setenv("ALSA_CONFIG_PATH", (dir.path() / "no-alsa.conf").c_str(), 1);
  // The standard output is asked for here, so there is no recording to measure; reaching the end
  // without an error event is the proof.
  open(tone("quiet.wav", 400).string(), AudioOutput::standard());
  initialize();
  play();
  ASSERT_TRUE(waitUntil([&] { return state() == PlaybackState::completed; }, 5s));
  EXPECT_FALSE(saw(MediaChange::error));
  // The variables belong to the whole process and would otherwise reach the tests that follow.
  unsetenv("PULSE_SERVER");
  unsetenv("ALSA_CONFIG_PATH");
}

TEST_F(MediaPlayerTest, DisposeEndsPlaybackAndRefusesCommands) {
  open(tone("long.wav", 3000).string());
  initialize();
  play();
  std::this_thread::sleep_for(300ms);
  runOn(*worker, [p = player] { (*p)->dispose(); });
  EXPECT_EQ(state(), PlaybackState::disposed);
  // About 300 ms of the 3000 ms tone have been played, so plenty is left that would lengthen the
  // file if playback went on.
  double played = recording().seconds();
  std::this_thread::sleep_for(300ms);
  EXPECT_NEAR(recording().seconds(), played, 0.01);
  EXPECT_THROW(play(), media::MediaError);
  runOn(*worker, [p = player] { (*p)->dispose(); });  // again: nothing happens
}

}  // namespace
