#pragma once
// Whether the sound devices may have changed since the engine last chose
// them, cheap enough to ask before every call.
//
// Choosing the default devices takes most of a millisecond (asking the sound
// server, opening ALSA devices), which every call set-up waited for. The
// choice is kept while nothing changed: the sound server tells its clients
// when its defaults, sinks, sources or cards change (a subscription on a
// connection kept open, read without waiting); the kernel's sound devices
// show in /dev/snd. Where no server answers, one is looked for again at
// most every few seconds (a session may start one later).
#include <chrono>
#include <pulse/def.h>
#include <sys/stat.h>

struct pa_context;
struct pa_mainloop;

namespace pjw {

class SoundServerWatch {
 public:
  SoundServerWatch() = default;
  SoundServerWatch(const SoundServerWatch&) = delete;
  SoundServerWatch& operator=(const SoundServerWatch&) = delete;
  ~SoundServerWatch();

  // True when a choice made now could differ from the last one: the first
  // time, after a change reported by the server or seen in /dev/snd, and
  // when no server is watched and the last look for one is a few seconds
  // old. Each true starts a new period of watching.
  bool mayHaveChanged();

  // Closes the connection (the core stops).
  void stop();

 private:
  void connect();
  void pump();
  static void onState(pa_context* context, void* self);
  static void onEvent(pa_context* context, pa_subscription_event_type_t type, unsigned int index, void* self);

  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool subscribed_ = false;
  bool event_ = false;  // the server reported a change since the last look
  bool looked_ = false;
  std::chrono::steady_clock::time_point lookedForServer_{};
  struct stat snd_ {};
  bool sndExists_ = false;
};

}  // namespace pjw
