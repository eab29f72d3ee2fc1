#pragma once
// Whether the sound devices may have changed since the engine last chose
// them, cheap enough to ask before every call.
//
// Choosing the default devices takes most of a millisecond (asking the sound
// server, opening ALSA devices), which every call set-up waited for. The
// choice is kept while nothing changed: the sound server tells its clients
// when its defaults, sinks, sources or cards change (a subscription on a
// connection kept open, read without waiting); the kernel's sound devices
// show in /dev/snd. Where no server answers, the places where one would
// listen (the sockets of PULSE_SERVER, else the user's and the system's
// socket) are looked at, and the server is looked for again only when one
// of them appears or changes; a server that can only be reached otherwise
// (PULSE_SERVER naming a TCP address, a default server in client.conf) is
// looked for again at most every few seconds. Looking and finding none
// again is no change.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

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
  // time, after a change reported by the server or seen in /dev/snd, when
  // the server that was watched went away, and while a server that was
  // found is still being connected to.
  // Each true starts a new period of watching.
  bool mayHaveChanged();

  // Whether a sound server may answer a query now: connected or still
  // connecting at the last look. False where the last look found none, so
  // the choice need not ask one.
  bool serverMayAnswer() const { return watching_; }

  // Closes the connection (the core stops); the next look starts anew.
  void stop();

 private:
  void connect();
  void disconnect();
  void pump();
  bool contextGood() const;
  // The identity of the places where a server would listen, or nothing when
  // they cannot be watched that way.
  std::optional<std::string> socketsNow();
  static void onState(pa_context* context, void* self);
  static void onEvent(pa_context* context, pa_subscription_event_type_t type, unsigned int index, void* self);

  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool subscribed_ = false;
  bool event_ = false;  // the server reported a change since the last look
  bool looked_ = false;
  bool watching_ = false;  // a connection was good at the last look
  std::chrono::steady_clock::time_point lookedForServer_{};
  // The server's socket paths (found once per start; nothing: not watchable)
  // and what they were when the server was last looked for.
  bool socketsKnown_ = false;
  std::optional<std::vector<std::string>> socketPaths_;
  std::string socketsSeen_;
  struct stat snd_ {};
  bool sndExists_ = false;
};

}  // namespace pjw
