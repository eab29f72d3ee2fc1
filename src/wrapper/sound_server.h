#pragma once
// The desktop sound server (PulseAudio, or PipeWire's Pulse server): which
// sink and source are the user's defaults right now.
#include <chrono>
#include <optional>
#include <string>

namespace pjw {

// Descriptions of the default sink and source: the names liblinphone gives
// the sound server's devices. Empty when the server has no such default.
struct ServerDefaults {
  std::string sink;
  std::string source;
};

// Asks the server the environment names (PULSE_SERVER, else the user's own);
// nothing when none answers within `timeout`. Never starts a server.
std::optional<ServerDefaults> soundServerDefaults(std::chrono::milliseconds timeout);

}  // namespace pjw
