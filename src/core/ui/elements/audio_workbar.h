#pragma once
// The playback bar of a voicemail message (model): elapsed time, a slider
// in whole seconds that seeks, and the speed button normal → middle → high
// → normal.
#include <array>
#include <chrono>
#include <optional>
#include <string>

namespace elements {

enum class PlaySpeed { normal, middle, high };

struct PlaySpeedInfo {
  const char* label;
  double rate;
};
PlaySpeedInfo playSpeedInfo(PlaySpeed speed);
// normal → middle → high → normal.
PlaySpeed nextPlaySpeed(PlaySpeed speed);

// "mm:ss" below an hour ("01:15"); from one hour on "h:mm:ss" ("1:00:05").
std::string formatDuration(std::chrono::milliseconds duration);

}  // namespace elements
