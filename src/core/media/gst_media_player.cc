// The media player on GStreamer's playbin. Bus messages reach the player
// through a bus watch on the owning worker's context, so every state change
// and event happens on that worker.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "helper/path_helper.h"
#include "logging/logger.h"
#include "media/media_player.h"
#include "media/wav_writer.h"
#include "net/tls_trust.h"
#include "runtime/async.h"
#include "runtime/clock.h"
#include "runtime/worker.h"

namespace media {
namespace {

const logging::Logger kLog("MediaPlayer");

// Bounds the wait in initialize() for the pipeline to preroll. The shorter limit below bounds
// starting in play() and each awaited seek.
constexpr rt::Duration kLoadLimit{15000};
constexpr rt::Duration kStepLimit{5000};
constexpr double kMinRate = 0.25;
constexpr double kMaxRate = 4.0;
// playbin's GstPlayFlags.
constexpr int kPlayVideo = 1 << 0;
constexpr int kPlayAudio = 1 << 1;
constexpr int kPlayText = 1 << 2;
constexpr int kRecordRate = 8000;

// Numbers the recording files across the whole process, whatever folder they go to. It is raised
// before use, so the first file is player-1.wav.
std::atomic<int> recordedPlayers{0};
// Counts the detached threads that are still shutting down a video pipeline; pendingReleases()
// reads it.
std::atomic<int> releasing{0};

// GStreamer is started the first time a player is made, never at start-up.
void ensureGstreamer() {
  static std::once_flag once;
  static std::string failure;
  // A failed start is remembered in the static string, so later calls throw the same error without
  // trying again. The throw stays outside the lambda because an exception leaving call_once would
  // leave the flag unset and run the start again.
  std::call_once(once, [] {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
      failure = error ? error->message : "unknown error";
      if (error) g_error_free(error);
      kLog.warning("GStreamer could not be started", failure);
    } else {
      kLog.fine("GStreamer started");
    }
  });
  if (!failure.empty()) throw MediaError("GStreamer could not be started: " + failure);
}

bool hasScheme(const std::string& source) {
  auto colon = source.find("://");
  if (colon == std::string::npos || colon == 0) return false;
  return std::all_of(source.begin(), source.begin() + static_cast<long>(colon),
                     [](char c) { return g_ascii_isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

// Only what the player is meant for: files and network streams.
bool allowedScheme(const std::string& uri) {
  // The result is null when the text has no valid scheme; otherwise it is a new string that has to
  // be freed here.
  gchar* scheme = g_uri_parse_scheme(uri.c_str());
  if (!scheme) return false;
  std::string lower(scheme);
  g_free(scheme);
  // ASCII lowering keeps the comparison independent of the locale, so "RTSP" matches "rtsp".
  for (auto& c : lower) c = static_cast<char>(g_ascii_tolower(c));
  return lower == "file" || lower == "http" || lower == "https" || lower == "rtsp" || lower == "rtsps";
}

// The system's roots plus the maker's root in one PEM file, written once
// per process into the cache folder: souphttpsrc takes a single CA file.
std::string streamRootsFile() {
  // The path stays empty on every early return and on a failed write. onSourceSetup() takes an
  // empty path to mean that the source keeps its own CA setting.
  static std::once_flag once;
  static std::string path;
  std::call_once(once, [] {
    const char* systemBundle = "/etc/ssl/certs/ca-certificates.crt";
    std::filesystem::path maker = net::makerRootCertificatePath();
    std::error_code ec;
    if (!std::filesystem::exists(maker, ec)) return;  // system roots alone
    const char* cache = g_get_user_cache_dir();
    std::filesystem::path folder = std::filesystem::path(cache ? cache : "/tmp") / "softphone";
    try {
      ensureDirsExists(folder.string());  // the user's alone, as the cache folder's other files
    } catch (const std::filesystem::filesystem_error&) {
      return;  // system roots alone
    }
    std::filesystem::path target = folder / "stream-roots.pem";
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    // A part that cannot be opened is skipped. The added newline keeps the last line of one PEM
    // file from running into the first line of the next when the former lacks a line end.
    for (const auto& part : {std::filesystem::path(systemBundle), maker}) {
      std::ifstream in(part, std::ios::binary);
      if (in) out << in.rdbuf() << "\n";
    }
    // Copying an empty file inserts no characters, which sets the fail bit on the output, so that
    // case leaves the path empty too. The stream is closed when the lambda ends, before the path
    // is handed to a caller.
    if (out.good()) path = target.string();
  });
  return path;
}

// https streams are checked strictly, against the HTTP client's roots.
void onSourceSetup(GstElement*, GstElement* source, gpointer) {
  // playbin emits this signal for whichever source element it chose. The properties are looked up
  // first because file and RTSP sources do not have them, and setting an unknown property makes
  // GLib log a warning.
  GObjectClass* klass = G_OBJECT_GET_CLASS(source);
  if (g_object_class_find_property(klass, "ssl-strict")) g_object_set(source, "ssl-strict", TRUE, nullptr);
  if (!g_object_class_find_property(klass, "ssl-ca-file")) return;
  std::string roots = streamRootsFile();
  if (!roots.empty()) g_object_set(source, "ssl-ca-file", roots.c_str(), nullptr);
}

// Reads the frame size and the display aspect ratio from the caps negotiated on the pad. Before
// negotiation there are no caps and the result is empty.
std::optional<VideoSize> padVideoSize(GstPad* pad) {
  if (!pad) return std::nullopt;
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps) return std::nullopt;
  std::optional<VideoSize> size;
  // The structure belongs to the caps, so everything needed from it is copied into the result
  // before the caps are released.
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  int width = 0, height = 0, parN = 1, parD = 1;
  if (s && gst_structure_get_int(s, "width", &width) && gst_structure_get_int(s, "height", &height) && width > 0 &&
      height > 0) {
    // A missing or non-positive pixel aspect ratio counts as square pixels. With 720x576 and 16/15
    // the display ratio is 720*16 / (576*15) = 1.333, not the 1.25 of the bare frame.
    if (!gst_structure_get_fraction(s, "pixel-aspect-ratio", &parN, &parD) || parN <= 0 || parD <= 0) parN = parD = 1;
    size = VideoSize{width, height, static_cast<double>(width) * parN / (static_cast<double>(height) * parD)};
  }
  gst_caps_unref(caps);
  return size;
}

// The returned reference is floating: a bin, or the playbin property it is set on, takes it over.
// A caller that wants to keep the element has to sink the reference, as build() does.
GstElement* makeElement(const char* factory) {
  GstElement* element = gst_element_factory_make(factory, nullptr);
  if (!element) throw MediaError(std::string("GStreamer element missing: ") + factory);
  return element;
}

// Called on a GStreamer streaming thread, not on the worker, so it touches nothing of the player
// but the writer. A null sample means the sink has ended or is stopping; a buffer that cannot be
// mapped is skipped and the stream goes on.
GstFlowReturn onRecordedSample(GstAppSink* sink, gpointer data) {
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_EOS;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    static_cast<WavWriter*>(data)->append(map.data, map.size);
    gst_buffer_unmap(buffer, &map);
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

// Converts to 16-bit mono 8 kHz and hands the samples, in real time, to a
// WAV file.
GstElement* makeRecordingSink(const std::filesystem::path& folder) {
  // Throws when the folder cannot be made; initialize() turns that into a failed player.
  std::filesystem::create_directories(folder);
  int n = ++recordedPlayers;
  auto* writer = new WavWriter(folder / ("player-" + std::to_string(n) + ".wav"), kRecordRate);

  GstElement* bin = gst_bin_new(nullptr);
  GstElement* convert = makeElement("audioconvert");
  GstElement* resample = makeElement("audioresample");
  GstElement* sink = makeElement("appsink");
  // These caps on the sink force the two converters before it to deliver this one format, which
  // comes to 8000 * 2 = 16000 bytes for each second of sound.
  GstCaps* caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "rate", G_TYPE_INT, kRecordRate,
                                      "channels", G_TYPE_INT, 1, "layout", G_TYPE_STRING, "interleaved", nullptr);
  // With sync on, the sink waits for the pipeline clock. Without it, a file would be written as
  // fast as it decodes and playback would end far too early.
  g_object_set(sink, "caps", caps, "sync", TRUE, nullptr);
  gst_caps_unref(caps);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = onRecordedSample;
  // The sink takes over the writer and deletes it through the destroy notify when it lets go of
  // the callbacks, so the writer outlives the last sample.
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, writer,
                             [](gpointer data) { delete static_cast<WavWriter*>(data); });
  gst_bin_add_many(GST_BIN(bin), convert, resample, sink, nullptr);
  gst_element_link_many(convert, resample, sink, nullptr);
  // The bin has no pads of its own, so the converter's input is exposed as the bin's "sink" pad,
  // which playbin links to. The ghost pad keeps its own hold on the target, hence the unref.
  GstPad* pad = gst_element_get_static_pad(convert, "sink");
  gst_element_add_pad(bin, gst_ghost_pad_new("sink", pad));
  gst_object_unref(pad);
  return bin;
}

GstElement* makeNullSink() {
  GstElement* sink = makeElement("fakesink");
  // fakesink does not follow the clock by default; turning that on makes position and end of
  // stream arrive as they would with a real output.
  g_object_set(sink, "sync", TRUE, nullptr);
  return sink;
}

// The desktop's output; a machine without one (CI) plays to a null sink.
GstElement* makeStandardSink() {
  // Made directly rather than through makeElement(), since a missing element leads to the null
  // sink here and not to an error. The step to READY is a trial run, and the sink is put back to
  // NULL before playbin receives it.
  GstElement* sink = gst_element_factory_make("autoaudiosink", nullptr);
  if (sink && gst_element_set_state(sink, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE) {
    gst_element_set_state(sink, GST_STATE_NULL);
    return sink;
  }
  if (sink) gst_object_unref(sink);
  kLog.fine("no sound output, playing to a null output");
  return makeNullSink();
}

GstElement* makeAudioSink(const AudioOutput& output) {
  switch (output.kind) {
    case AudioOutput::Kind::none:
      return makeNullSink();
    case AudioOutput::Kind::wavFolder:
      return makeRecordingSink(output.folder);
    case AudioOutput::Kind::standard:
      break;
  }
  return makeStandardSink();
}

std::string messageError(GstMessage* message) {
  GError* error = nullptr;
  gchar* debug = nullptr;
  // Parsing hands over both the error and the debug string, so both are freed here, after the
  // message text has been copied.
  gst_message_parse_error(message, &error, &debug);
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  g_free(debug);
  return text;
}

// Owns the pipeline from build() to dispose(). Methods ask GStreamer for a change and then wait on
// a completer in asyncDone_ or playing_; onMessage() settles these when the matching bus message
// arrives, while fail() and dispose() settle them with an error. The usual path is idle, loading,
// ready, then playing, paused or completed; disposed is final.
class GstMediaPlayer final : public MediaPlayer {
 public:
  GstMediaPlayer(std::string source, PlayerOptions options) : source_(std::move(source)), options_(options) {}
  ~GstMediaPlayer() override { dispose(); }

  rt::Task<void> initialize() override {
    if (state_ == PlaybackState::disposed) throw MediaError("player disposed");
    if (pipeline_) co_return;
    if (options_.networkOnly && !isNetworkStreamUri(source_)) {
      fail("unsupported source");
      throw MediaError("unsupported source");
    }
    setState(PlaybackState::loading);
    try {
      build();
    } catch (const std::exception& e) {
      // Also a recording folder that cannot be made.
      fail(e.what());
      throw MediaError(e.what());
    }
    // PAUSED makes the pipeline load and decode up to the first frame without playing, which is
    // what makes the length and video size known below.
    GstStateChangeReturn ret = gst_element_set_state(pipeline_, GST_STATE_PAUSED);
    if (ret == GST_STATE_CHANGE_FAILURE) {
      std::string text = popError();
      fail(text);
      throw MediaError(text);
    }
    // Only an ASYNC result is followed by a message worth waiting for. Registering the waiter
    // after the state change loses nothing, because the message is dispatched by this worker's
    // context, which cannot run before the coroutine suspends.
    if (ret == GST_STATE_CHANGE_ASYNC) {
      auto loaded = waitFor(asyncDone_, kLoadLimit);
      co_await loaded;
    }
    // The player may have been disposed during the wait, so the state is checked again before the
    // pipeline is queried.
    if (state_ == PlaybackState::disposed) throw MediaError("player disposed");
    // NO_PREROLL is what live sources return. The length and size are read before the state
    // becomes ready, so a listener reacting to ready already finds them.
    live_ = ret == GST_STATE_CHANGE_NO_PREROLL;
    queryDuration();
    queryVideoSize();
    setState(PlaybackState::ready);
  }

  rt::Task<void> play() override {
    if (!pipeline_ || state_ == PlaybackState::failed || state_ == PlaybackState::disposed) {
      throw MediaError("player not ready");
    }
    // At the end of the stream the pipeline would finish again at once, so playback starts over
    // from zero.
    if (state_ == PlaybackState::completed) {
      auto rewind = seekTo(Duration(0));
      co_await rewind;
    }
    GstStateChangeReturn ret = gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    if (ret == GST_STATE_CHANGE_FAILURE) {
      std::string text = popError();
      fail(text);
      throw MediaError(text);
    }
    // A pipeline that is already playing sends no further state message, so waiting for one would
    // run into the time limit.
    if (currentGstState() != GST_STATE_PLAYING) {
      auto started = waitFor(playing_, kStepLimit);
      co_await started;
    }
    if (state_ == PlaybackState::disposed) throw MediaError("player disposed");
    setState(PlaybackState::playing);
    // A second play() during playback must not leave two timers running. The timer captures the
    // player, so pausing, ending, failing and disposing cancel it as well.
    positionTimer_.cancel();
    positionTimer_ = rt::startPeriodicTimer(kPositionInterval, [this] { notify({MediaChange::position}); });
  }

  void pause() override {
    if (!pipeline_ || state_ == PlaybackState::disposed || state_ == PlaybackState::failed) return;
    gst_element_set_state(pipeline_, GST_STATE_PAUSED);
    positionTimer_.cancel();
    // Only a playing player becomes paused; pausing one that is ready or completed leaves its
    // state as it is.
    if (state_ == PlaybackState::playing) setState(PlaybackState::paused);
    notify({MediaChange::position});
  }

  rt::Task<void> seekTo(Duration position) override {
    if (!pipeline_ || state_ == PlaybackState::disposed || state_ == PlaybackState::failed) {
      throw MediaError("player not ready");
    }
    // The target is kept within the media: with a length of 10 s, -3 s becomes 0 and 12 s becomes
    // 10 s. While the length is unknown only the lower bound applies.
    Duration target = std::max(Duration(0), position);
    if (duration_ && target > *duration_) target = *duration_;
    if (!seek(target)) throw MediaError("seek refused");
    if (state_ == PlaybackState::completed) setState(PlaybackState::paused);
    // A flushing seek makes the pipeline preroll again, and the message that ends this is the same
    // one initialize() waits for.
    auto done = waitFor(asyncDone_, kStepLimit);
    co_await done;
    notify({MediaChange::position});
  }

  void setLooping(bool looping) override { looping_ = looping; }

  void setPlaybackRate(double rate) override {
    // Out-of-range rates are pulled in, so 0.1 becomes 0.25 and 8 becomes 4.
    rate = std::clamp(rate, kMinRate, kMaxRate);
    if (rate == rate_) return;
    rate_ = rate;
    // GStreamer takes a new rate with a seek, so this seeks to the current position. Live streams
    // are left out and just record the rate.
    if (pipeline_ && state_ != PlaybackState::failed && state_ != PlaybackState::disposed && !live_) {
      seek(position());
    }
    notify({MediaChange::rate});
  }

  void setVolume(double volume) override {
    volume_ = std::clamp(volume, 0.0, 1.0);
    // Before the pipeline exists the value is only stored; build() applies it.
    if (pipeline_) g_object_set(pipeline_, "volume", volume_, nullptr);
  }

  // May be called repeatedly; the destructor calls it too. The bus watch goes first because its
  // callback holds a bare pointer to the player.
  void dispose() override {
    if (state_ == PlaybackState::disposed) return;
    positionTimer_.cancel();
    if (watch_) {
      g_source_destroy(watch_);
      g_source_unref(watch_);
      watch_ = nullptr;
    }
    if (videoSink_) {
      gst_object_unref(videoSink_);
      videoSink_ = nullptr;
    }
    if (holder_) {
      // Destroying the holder destroys its children with it, so the widget is taken out first. If
      // a view has already moved it elsewhere, its parent is no longer the holder and it is left
      // there.
      if (widget_ && gtk_widget_get_parent(widget_) == holder_) gtk_container_remove(GTK_CONTAINER(holder_), widget_);
      gtk_widget_destroy(holder_);
      holder_ = nullptr;
    }
    if (widget_) {
      g_object_unref(widget_);
      widget_ = nullptr;
    }
    if (pipeline_) {
      GstElement* pipeline = pipeline_;
      // Cleared before the release starts, since the other methods take a null pipeline to mean
      // that there is nothing to act on.
      pipeline_ = nullptr;
      if (options_.video) {
        // A stalled network source can hold the state change for seconds.
        ++releasing;
        // The thread takes over the player's reference and captures only the pipeline, so the
        // player may be gone before it finishes. The counter is raised before the thread starts,
        // so a pending release is visible at once.
        std::thread([pipeline] {
          gst_element_set_state(pipeline, GST_STATE_NULL);
          gst_object_unref(pipeline);
          --releasing;
        }).detach();
      } else {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
      }
    }
    // Coroutines still waiting in initialize(), play() or seekTo() resume with this error instead
    // of running into their time limit.
    failWaiters(asyncDone_, "player disposed");
    failWaiters(playing_, "player disposed");
    setState(PlaybackState::disposed);
  }

  PlaybackState state() const override { return state_; }
  bool isPlaying() const override { return state_ == PlaybackState::playing; }
  bool isLooping() const override { return looping_; }
  double playbackRate() const override { return rate_; }
  std::optional<Duration> duration() const override { return duration_; }
  std::string errorText() const override { return error_; }
  double volume() const override { return volume_; }
  const std::string& dataSource() const override { return source_; }
  std::optional<VideoSize> videoSize() const override { return videoSize_; }
  void* videoWidget() override { return widget_; }

  Duration position() const override {
    if (!pipeline_) return Duration(0);
    gint64 at = 0;
    // The query can fail, for example during a state change; the last known position is returned
    // then, so listeners do not see a jump to zero.
    if (!gst_element_query_position(pipeline_, GST_FORMAT_TIME, &at) || at < 0) return lastPosition_;
    lastPosition_ = std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(at));
    return lastPosition_;
  }

 private:
  using Waiters = std::vector<rt::Completer<void>>;

  void build() {
    ensureGstreamer();
    std::string uri;
    if (hasScheme(source_)) {
      uri = source_;
    } else {
      GError* error = nullptr;
      // A plain path becomes a file URI, so the scheme check below covers both kinds of source.
      gchar* made = gst_filename_to_uri(source_.c_str(), &error);
      if (!made) {
        std::string text = error ? error->message : "bad file name";
        if (error) g_error_free(error);
        throw MediaError(text);
      }
      uri = made;
      g_free(made);
    }
    if (!allowedScheme(uri)) throw MediaError("unsupported source");

    pipeline_ = makeElement("playbin");
    // Turns the floating reference into the player's own, which dispose() gives back.
    gst_object_ref_sink(pipeline_);
    int flags = 0;
    g_object_get(pipeline_, "flags", &flags, nullptr);
    // Only the audio, text and video bits are changed; the rest of playbin's setting is kept.
    // Starting from 23, clearing text gives 19, and an audio-only player gets 18.
    flags = (flags | kPlayAudio) & ~kPlayText;
    if (!options_.video) flags &= ~kPlayVideo;
    g_object_set(pipeline_, "uri", uri.c_str(), "flags", flags, nullptr);
    AudioOutput output = options_.audio.value_or(defaultAudioOutput());
    g_object_set(pipeline_, "audio-sink", makeAudioSink(output), nullptr);
    // Keeps the pitch at other rates.
    if (GstElement* tempo = gst_element_factory_make("scaletempo", nullptr)) {
      g_object_set(pipeline_, "audio-filter", tempo, nullptr);
    }
    if (options_.video) {
      videoSink_ = makeElement("gtksink");
      gst_object_ref_sink(videoSink_);
      g_object_set(pipeline_, "video-sink", videoSink_, nullptr);
      // The sink opens a window of its own for a widget without toplevel:
      // the widget waits in an offscreen one until a view takes it.
      g_object_get(videoSink_, "widget", &widget_, nullptr);
      if (widget_) {
        holder_ = gtk_offscreen_window_new();
        gtk_container_add(GTK_CONTAINER(holder_), widget_);
      }
    } else {
      // An explicit sink keeps playbin from choosing a video output of its own for an audio-only
      // player.
      g_object_set(pipeline_, "video-sink", makeElement("fakesink"), nullptr);
    }
    g_object_set(pipeline_, "volume", volume_, nullptr);
    g_signal_connect(pipeline_, "source-setup", G_CALLBACK(onSourceSetup), nullptr);

    rt::Worker* worker = rt::Worker::current();
    if (!worker) throw MediaError("media player used outside a worker");
    GstBus* bus = gst_element_get_bus(pipeline_);
    watch_ = gst_bus_create_watch(bus);
    gst_object_unref(bus);
    GstBusFunc onBus = [](GstBus*, GstMessage* message, gpointer self) -> gboolean {
      auto* player = static_cast<GstMediaPlayer*>(self);
      if (rt::Worker* w = rt::Worker::current()) {
        w->runTurn([&] { player->onMessage(message); });
      } else {
        player->onMessage(message);
      }
      return G_SOURCE_CONTINUE;
    };
    // A bus watch calls a GstBusFunc through the GSourceFunc slot.
    g_source_set_callback(watch_, G_SOURCE_FUNC(onBus), this, nullptr);
    // Attaching to the worker's context is what makes bus messages arrive on that worker, although
    // GStreamer posts them from its own threads.
    g_source_attach(watch_, worker->context());
  }

  void onMessage(GstMessage* message) {
    if (!pipeline_) return;
    switch (GST_MESSAGE_TYPE(message)) {
      case GST_MESSAGE_ERROR: {
        std::string text = messageError(message);
        kLog.warning("playback failed", text);
        fail(text);
        break;
      }
      case GST_MESSAGE_EOS:
        // A looping player stays in the playing state and its position timer runs on; listeners
        // learn of the restart from the looped event alone.
        if (looping_) {
          seek(Duration(0));
          notify({MediaChange::looped});
        } else {
          positionTimer_.cancel();
          setState(PlaybackState::completed);
          notify({MediaChange::position});
        }
        break;
      case GST_MESSAGE_ASYNC_DONE:
        // Loading and seeking share this list, so one message settles every waiter in it.
        completeWaiters(asyncDone_);
        if (!duration_) queryDuration();
        break;
      case GST_MESSAGE_DURATION_CHANGED:
        queryDuration();
        break;
      case GST_MESSAGE_STATE_CHANGED:
        // Each element inside the pipeline posts its own state changes; only those of the pipeline
        // itself count.
        if (GST_MESSAGE_SRC(message) == GST_OBJECT(pipeline_)) {
          GstState oldState, newState, pending;
          gst_message_parse_state_changed(message, &oldState, &newState, &pending);
          if (newState == GST_STATE_PLAYING) completeWaiters(playing_);
        }
        break;
      default:
        break;
    }
  }

  // Every seek carries the current rate, so a jump keeps the speed. FLUSH drops queued data so the
  // jump takes effect at once, ACCURATE asks for the exact position rather than a nearby keyframe,
  // and the stop position is left unchanged.
  bool seek(Duration to) {
    auto at = std::chrono::duration_cast<std::chrono::nanoseconds>(to).count();
    return gst_element_seek(pipeline_, rate_, GST_FORMAT_TIME,
                            static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), GST_SEEK_TYPE_SET,
                            at, GST_SEEK_TYPE_NONE, GST_CLOCK_TIME_NONE);
  }

  void queryDuration() {
    gint64 length = 0;
    // A stream without a known length leaves the stored value untouched.
    if (!pipeline_ || !gst_element_query_duration(pipeline_, GST_FORMAT_TIME, &length) || length <= 0) return;
    Duration d = std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(length));
    // An empty optional differs from any length, so the first known length is announced, while
    // repeats of the same one are not.
    if (duration_ == d) return;
    duration_ = d;
    notify({MediaChange::duration});
  }

  void queryVideoSize() {
    if (!videoSink_) return;
    GstPad* pad = gst_element_get_static_pad(videoSink_, "sink");
    videoSize_ = padVideoSize(pad);
    if (pad) gst_object_unref(pad);
  }

  GstState currentGstState() const {
    GstState current = GST_STATE_NULL, pending = GST_STATE_NULL;
    // The zero timeout returns the present state at once instead of blocking the worker until a
    // pending change ends.
    gst_element_get_state(pipeline_, &current, &pending, 0);
    return current;
  }

  // An error the pipeline posted while a state change failed at once.
  std::string popError() {
    std::string text = "the media cannot be played";
    if (!pipeline_) return text;
    GstBus* bus = gst_element_get_bus(pipeline_);
    // The watch cannot deliver the message while the worker is still inside this call, so it is
    // fetched by hand. This takes the error off the queue, so onMessage() does not report it
    // again; messages queued before it are discarded.
    if (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
      text = messageError(message);
      gst_message_unref(message);
    }
    gst_object_unref(bus);
    return text;
  }

  void fail(const std::string& text) {
    // Stored before anything is announced, so a listener told of the failure can already read
    // errorText(). On a repeated failure the state event is skipped but the error event is still
    // sent.
    error_ = text;
    positionTimer_.cancel();
    failWaiters(asyncDone_, text);
    failWaiters(playing_, text);
    setState(PlaybackState::failed);
    notify({MediaChange::error});
  }

  rt::Task<void> waitFor(Waiters& waiters, rt::Duration limit) {
    rt::Completer<void> completer;
    // The list holds a copy of the completer, and completing that copy finishes the task returned
    // here. A timeout does not remove it; it stays until the next matching message, failure or
    // disposal.
    waiters.push_back(completer);
    auto task = completer.task();
    return rt::withTimeout(std::move(task), limit);
  }

  // Completed on a microtask: a waiting coroutine may drop the player.
  static void completeWaiters(Waiters& waiters) {
    if (waiters.empty()) return;
    // The list is emptied before the job is queued, so a waiter added in the meantime waits for
    // its own message. The job captures the completers and not the player.
    auto done = std::move(waiters);
    waiters.clear();
    later([done] {
      for (auto& w : done) w.complete();
    });
  }
  static void failWaiters(Waiters& waiters, const std::string& text) {
    if (waiters.empty()) return;
    auto done = std::move(waiters);
    waiters.clear();
    later([done, text] {
      for (auto& w : done) w.completeError(std::make_exception_ptr(MediaError(text)));
    });
  }
  static void later(rt::Job job) {
    // Without a worker there is no microtask queue, so the job runs at once.
    if (rt::Worker* worker = rt::Worker::current()) {
      worker->queueMicrotask(std::move(job));
    } else {
      job();
    }
  }

  void setState(PlaybackState state) {
    if (state_ == state) return;
    state_ = state;
    notify({MediaChange::state});
  }

  // Notifier needs a worker; a player disposed outside one stays quiet.
  void notify(MediaEvent event) {
    // The qualified name is needed: this method hides the base class's, and a plain call would
    // recurse without end.
    if (rt::Worker::current()) Notifier::notify(event);
  }

  std::string source_;
  PlayerOptions options_;
  GstElement* pipeline_ = nullptr;
  GSource* watch_ = nullptr;
  PlaybackState state_ = PlaybackState::idle;
  bool looping_ = false;
  bool live_ = false;
  double rate_ = 1.0;
  double volume_ = 1.0;
  GstElement* videoSink_ = nullptr;
  GtkWidget* widget_ = nullptr;  // our reference
  GtkWidget* holder_ = nullptr;
  std::optional<VideoSize> videoSize_;
  std::optional<Duration> duration_;
  // Mutable so that the const position() can refresh it.
  mutable Duration lastPosition_{0};
  std::string error_;
  Waiters asyncDone_;
  Waiters playing_;
  rt::Timer positionTimer_;
};

}  // namespace

// Creating a player does not make this true; GStreamer is started by build(), which runs in
// initialize().
bool backendStarted() { return gst_is_initialized(); }

// Players without video release their pipeline within dispose() and never show up here.
int pendingReleases() { return releasing.load(); }

// Narrower than allowedScheme(): a file URI or a plain path is refused, which is what the
// networkOnly option relies on.
bool isNetworkStreamUri(const std::string& uri) {
  if (!hasScheme(uri)) return false;
  gchar* scheme = g_uri_parse_scheme(uri.c_str());
  if (!scheme) return false;
  std::string lower(scheme);
  g_free(scheme);
  for (auto& c : lower) c = static_cast<char>(g_ascii_tolower(c));
  return lower == "http" || lower == "https" || lower == "rtsp";
}

bool MediaPlayer::isInitialized() const {
  auto s = state();
  // A completed player still counts, since play() can start it again; a loading or failed one does
  // not.
  return s == PlaybackState::ready || s == PlaybackState::playing || s == PlaybackState::paused ||
         s == PlaybackState::completed;
}

AudioOutput& defaultAudioOutput() {
  // Each thread has its own default. It is returned by reference, so assigning to it affects
  // players built later on that thread; build() takes a copy, so existing pipelines keep their
  // output.
  thread_local AudioOutput output;
  return output;
}

const char* playbackStateName(PlaybackState state) {
  switch (state) {
    case PlaybackState::idle: return "idle";
    case PlaybackState::loading: return "loading";
    case PlaybackState::ready: return "ready";
    case PlaybackState::playing: return "playing";
    case PlaybackState::paused: return "paused";
    case PlaybackState::completed: return "completed";
    case PlaybackState::failed: return "failed";
    case PlaybackState::disposed: return "disposed";
  }
  // Reached only by a value outside the enum. Having no default label lets the compiler warn when
  // a new state is not handled above.
  return "?";
}

std::unique_ptr<MediaPlayer> MediaPlayer::create(const std::string& source, PlayerOptions options) {
  // Nothing is opened or checked yet; a bad source shows up as an error from initialize().
  return std::make_unique<GstMediaPlayer>(source, options);
}

}  // namespace media
