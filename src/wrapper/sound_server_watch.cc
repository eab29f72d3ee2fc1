#include "sound_server_watch.h"

#include <dirent.h>
#include <pulse/context.h>
#include <pulse/mainloop.h>
#include <pulse/subscribe.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace pjw {
namespace {

// How long "no server answers" is trusted before a server that cannot be
// watched by its socket is looked for again.
constexpr std::chrono::seconds kServerLookAgain{5};

std::string envText(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Whether one of the client's configuration files names a default server
// (libpulse reads the first of them that exists, with the system's
// client.conf.d; any of them naming one is enough here).
bool configNamesServer(const std::string& configHome) {
  std::vector<std::string> files = {envText("PULSE_CLIENTCONFIG"), envText("HOME") + "/.pulse/client.conf",
                                    configHome + "/client.conf", "/etc/pulse/client.conf"};
  if (DIR* dir = opendir("/etc/pulse/client.conf.d")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') files.push_back(std::string("/etc/pulse/client.conf.d/") + entry->d_name);
    }
    closedir(dir);
  }
  for (const std::string& file : files) {
    if (file.empty() || file.front() != '/') continue;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      const auto start = line.find_first_not_of(" \t");
      if (start != std::string::npos && line.compare(start, 14, "default-server") == 0) return true;
    }
  }
  return false;
}

// Where libpulse looks for the server: the unix sockets PULSE_SERVER names,
// else the user's runtime folder (PULSE_RUNTIME_PATH, XDG_RUNTIME_DIR/pulse,
// or without a session the "<machine id>-runtime" link in its state folder)
// and the system's. Nothing where a server could be reached otherwise.
std::optional<std::vector<std::string>> serverSocketPaths() {
  const std::string server = envText("PULSE_SERVER");
  if (!server.empty()) {
    std::vector<std::string> paths;
    std::istringstream words(server);
    for (std::string word; words >> word;) {
      if (word.front() == '{') {  // "{machine id}" before the address
        const auto close = word.find('}');
        if (close == std::string::npos) return std::nullopt;
        word.erase(0, close + 1);
      }
      if (word.rfind("unix:", 0) == 0) word.erase(0, 5);
      if (word.empty() || word.front() != '/') return std::nullopt;  // TCP or a host name
      paths.push_back(word);
    }
    if (paths.empty()) return std::nullopt;
    return paths;
  }
  std::string configHome = envText("XDG_CONFIG_HOME");
  if (!configHome.empty()) {
    configHome += "/pulse";
  } else if (!envText("HOME").empty()) {
    configHome = envText("HOME") + "/.config/pulse";
  }
  if (configNamesServer(configHome)) return std::nullopt;
  std::string runtime = envText("PULSE_RUNTIME_PATH");
  if (runtime.empty() && !envText("XDG_RUNTIME_DIR").empty()) runtime = envText("XDG_RUNTIME_DIR") + "/pulse";
  if (runtime.empty()) {
    std::string state = envText("PULSE_STATE_PATH");
    if (state.empty()) state = configHome;
    std::string machine;
    for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
      std::ifstream in(file);
      if (std::getline(in, machine) && !machine.empty()) break;
    }
    if (state.empty() || machine.empty()) return std::nullopt;
    runtime = state + "/" + machine + "-runtime";
  }
  return std::vector<std::string>{runtime + "/native", "/var/run/pulse/native"};
}

}  // namespace

SoundServerWatch::~SoundServerWatch() { stop(); }

void SoundServerWatch::disconnect() {
  if (context_ != nullptr) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  if (loop_ != nullptr) pa_mainloop_free(loop_);
  loop_ = nullptr;
  subscribed_ = false;
}

void SoundServerWatch::stop() {
  disconnect();
  // A core started again looks at everything at once.
  looked_ = false;
  watching_ = false;
  event_ = false;
  lookedForServer_ = {};
  socketsKnown_ = false;
  socketPaths_.reset();
  socketsSeen_.clear();
}

void SoundServerWatch::onState(pa_context* context, void* self) {
  auto* watch = static_cast<SoundServerWatch*>(self);
  if (pa_context_get_state(context) != PA_CONTEXT_READY || watch->subscribed_) return;
  pa_context_set_subscribe_callback(context, &SoundServerWatch::onEvent, watch);
  const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK |
                                                        PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_CARD);
  if (pa_operation* op = pa_context_subscribe(context, mask, nullptr, nullptr)) {
    pa_operation_unref(op);
    watch->subscribed_ = true;
    // Anything that changed between the choice and the subscription counts.
    watch->event_ = true;
  }
}

void SoundServerWatch::onEvent(pa_context*, pa_subscription_event_type_t type, unsigned int, void* self) {
  // Stream events are other clients' (and our own calls') streams coming and going.
  const int facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER || facility == PA_SUBSCRIPTION_EVENT_SINK ||
      facility == PA_SUBSCRIPTION_EVENT_SOURCE || facility == PA_SUBSCRIPTION_EVENT_CARD) {
    static_cast<SoundServerWatch*>(self)->event_ = true;
  }
}

void SoundServerWatch::connect() {
  disconnect();
  lookedForServer_ = std::chrono::steady_clock::now();
  loop_ = pa_mainloop_new();
  if (loop_ == nullptr) return;
  context_ = pa_context_new(pa_mainloop_get_api(loop_), "pjsua-wrapper");
  if (context_ == nullptr) return;
  pa_context_set_state_callback(context_, &SoundServerWatch::onState, this);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    pa_context_unref(context_);
    context_ = nullptr;
  }
}

void SoundServerWatch::pump() {
  if (loop_ == nullptr) return;
  // Only what is already there: never waits.
  for (int i = 0; i < 64 && pa_mainloop_iterate(loop_, 0, nullptr) > 0; ++i) {
  }
}

bool SoundServerWatch::contextGood() const {
  return context_ != nullptr && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
}

std::optional<std::string> SoundServerWatch::socketsNow() {
  if (!socketsKnown_) {
    socketsKnown_ = true;
    socketPaths_ = serverSocketPaths();
  }
  if (!socketPaths_) return std::nullopt;
  // A socket made anew (a server started) has another inode or time.
  std::string seen;
  for (const std::string& path : *socketPaths_) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
      seen += std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" +
              std::to_string(info.st_ctim.tv_sec) + "." + std::to_string(info.st_ctim.tv_nsec) + ";";
    } else {
      seen += "-;";
    }
  }
  return seen;
}

bool SoundServerWatch::mayHaveChanged() {
  bool changed = !looked_;
  looked_ = true;

  struct stat now {};
  const bool exists = ::stat("/dev/snd", &now) == 0;
  if (exists != sndExists_ || now.st_mtim.tv_sec != snd_.st_mtim.tv_sec ||
      now.st_mtim.tv_nsec != snd_.st_mtim.tv_nsec || now.st_ino != snd_.st_ino) {
    changed = true;
  }
  sndExists_ = exists;
  snd_ = now;

  // A server that served the last choice and is gone now; a connection
  // that never got through changes nothing (the choice had no server).
  const bool served = watching_ && subscribed_;
  pump();
  bool good = contextGood();
  if (served && !good) changed = true;
  if (!good) {
    // No server at the last look: looked for again only where its socket
    // appeared or changed since (a server started), or, where it cannot be
    // watched so, every few seconds. Finding none again changes nothing.
    const std::optional<std::string> sockets = socketsNow();
    const bool look = sockets ? *sockets != socketsSeen_
                              : std::chrono::steady_clock::now() - lookedForServer_ >= kServerLookAgain;
    if (look) {
      connect();
      pump();
      // After the look: what the client library made while looking is no news.
      if (sockets) socketsSeen_ = socketsNow().value_or("");
      good = contextGood();
    }
  }
  // Still connecting: nothing would report a change yet.
  if (good && !subscribed_) changed = true;
  if (event_) changed = true;
  event_ = false;
  watching_ = good;
  return changed;
}

}  // namespace pjw
