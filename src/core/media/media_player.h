#pragma once
// The media player of the main worker: ringtones, voicemail playback and,
// later, door-camera streams. One player plays one file or URI. Commands and
// change events run on the worker that made the player; GStreamer is started
// the first time a player is made, so a start that never plays loads none of it.
//
//   auto player = media::MediaPlayer::create("/path/tone.wav");
//   co_await player->initialize();      // throws media::MediaError
//   player->setLooping(true);
//   co_await player->play();
//   ...
//   player->dispose();
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "helper/observe.h"
#include "runtime/task.h"

namespace media {

using Duration = std::chrono::milliseconds;

class MediaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where the sound goes.
struct AudioOutput {
  enum class Kind {
    // The desktop's default output; a machine without a sound device plays
    // to a null output instead, without error.
    standard,
    // Nothing is heard, but playback runs in real time.
    none,
    // Real-time playback recorded as 16-bit mono 8 kHz WAV files in
    // `folder`: one file per player, "player-<n>.wav" (n counts the
    // players of the process). Tests use it to check what was played.
    wavFolder,
  };
  Kind kind = Kind::standard;
  std::filesystem::path folder;

  static AudioOutput standard() { return {}; }
  static AudioOutput none() { return {Kind::none, {}}; }
  static AudioOutput recordTo(std::filesystem::path folder) { return {Kind::wavFolder, std::move(folder)}; }
};

// The output that players of the calling worker use unless told otherwise.
AudioOutput& defaultAudioOutput();

// True once the first player has started GStreamer in this process.
bool backendStarted();

// Video pipelines still being stopped on their own threads (see dispose()).
int pendingReleases();

struct PlayerOptions {
  std::optional<AudioOutput> audio;  // none set: defaultAudioOutput()
  // Shows the video in a GTK widget (videoWidget()); off: frames are dropped.
  bool video = false;
  // Camera streams: only http, https and rtsp; files and other schemes are
  // refused. https is checked against the same roots as the HTTP client.
  bool networkOnly = false;
};

// The video's size in pixels; the aspect ratio includes the pixel shape.
struct VideoSize {
  int width = 0;
  int height = 0;
  double aspectRatio = 1.0;
};

// True when `uri` is a network stream the player opens with networkOnly.
bool isNetworkStreamUri(const std::string& uri);

enum class PlaybackState { idle, loading, ready, playing, paused, completed, failed, disposed };
const char* playbackStateName(PlaybackState state);

// Kinds of change, in this order.
enum class MediaChange { state, duration, position, rate, looped, error };
using MediaEvent = ChangeEvent<MediaChange>;

class MediaPlayer : public Notifier<MediaEvent> {
 public:
  // A file path or a URI ("file:", "http:", "https:", "rtsp:").
  static std::unique_ptr<MediaPlayer> create(const std::string& source, PlayerOptions options = {});

  ~MediaPlayer() override = default;

  // Opens the source and loads its first data, so that duration and seeking
  // are known. Throws MediaError when the source cannot be played.
  virtual rt::Task<void> initialize() = 0;
  // Starts or resumes; completes once sound runs. Throws MediaError.
  virtual rt::Task<void> play() = 0;
  virtual void pause() = 0;
  // Moves to `position` (clamped to the media); completes once it is there.
  virtual rt::Task<void> seekTo(Duration position) = 0;
  // A looping player starts again at the beginning when it reaches the end.
  virtual void setLooping(bool looping) = 0;
  // 0.25 to 4.0; 1.0 is normal speed. The pitch is kept.
  virtual void setPlaybackRate(double rate) = 0;
  // 0.0 (silent) to 1.0.
  virtual void setVolume(double volume) = 0;
  // Frees the pipeline; the player can no longer be used. Idempotent. A video
  // player's pipeline is stopped on a thread of its own, so a network source
  // that hangs never blocks the worker.
  virtual void dispose() = 0;

  virtual PlaybackState state() const = 0;
  virtual bool isPlaying() const = 0;
  virtual bool isLooping() const = 0;
  virtual double playbackRate() const = 0;
  virtual Duration position() const = 0;
  // Unknown for live streams and before initialize().
  virtual std::optional<Duration> duration() const = 0;
  // The last error, empty when none.
  virtual std::string errorText() const = 0;
  virtual double volume() const = 0;
  // The source as given to create().
  virtual const std::string& dataSource() const = 0;
  // Ready, playing, paused or completed: initialize() succeeded.
  bool isInitialized() const;
  // Known once initialised, for a video player with a video stream.
  virtual std::optional<VideoSize> videoSize() const = 0;
  // The GtkWidget that shows the video (owned by the player; add a reference
  // to keep it); null without video. Main thread only.
  virtual void* videoWidget() = 0;

  // While playing, `MediaChange::position` is announced this often.
  static constexpr Duration kPositionInterval{200};
};

}  // namespace media
