/*
 * Supplies the playback bar with its speed steps and its time text. The speeds form a closed
 * cycle, and each step has a label and the matching playback rate.
 */
#include "ui/elements/audio_workbar.h"

#include <cstdio>

namespace elements {

PlaySpeedInfo playSpeedInfo(PlaySpeed speed) {
  switch (speed) {
    case PlaySpeed::normal: return {"1.0", 1.0};
    case PlaySpeed::middle: return {"1.5", 1.5};
    case PlaySpeed::high: return {"2.0", 2.0};
  }
  return {"1.0", 1.0};
}

PlaySpeed nextPlaySpeed(PlaySpeed speed) {
  switch (speed) {
    case PlaySpeed::normal: return PlaySpeed::middle;
    case PlaySpeed::middle: return PlaySpeed::high;
    case PlaySpeed::high: return PlaySpeed::normal;
  }
  return PlaySpeed::normal;
}

// Cuts fractions of a second and shows negative durations as "00:00". 3,725,999 ms becomes 3725 s:
// 3725 / 3600 = 1 hour, 62 % 60 = 2 minutes and 3725 % 60 = 5 seconds, so "1:02:05".
std::string formatDuration(std::chrono::milliseconds duration) {
  long long total = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
  if (total < 0) total = 0;
  long long hours = total / 3600;
  int minutes = static_cast<int>(total / 60 % 60);
  int seconds = static_cast<int>(total % 60);
  char text[32];
  if (hours > 0) {
    std::snprintf(text, sizeof text, "%lld:%02d:%02d", hours, minutes, seconds);
  } else {
    std::snprintf(text, sizeof text, "%02d:%02d", minutes, seconds);
  }
  return text;
}

}  // namespace elements
