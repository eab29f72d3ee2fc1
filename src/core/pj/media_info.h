#pragma once
// Media streams and audio devices as the SIP engine reports them.
#include <cstdint>
#include <string>

#include "helper/json.h"

namespace pj {

// One media stream of a call.
struct MediaInfo {
  std::int64_t type = 0;       // the engine's media type number
  std::int64_t status = 0;     // the engine's media status number
  std::int64_t audioPort = -1; // conference-bridge port; -1 when not given

  // {"type", "status", "audioPort"}. fromJson needs integer "type" and
  // "status" (ConfigFormatError otherwise); a missing or null "audioPort"
  // gives -1.
  static MediaInfo fromJson(const Json& map);
  Json toJson() const;
  bool operator==(const MediaInfo&) const = default;
};

// One audio device of the engine's device list.
struct AudioDeviceInfo {
  std::int64_t id = 0;
  std::string name;
  std::string driver;
  std::int64_t inputCount = 0;   // capture channels
  std::int64_t outputCount = 0;  // playback channels

  // Needs "id", "name", "driver", "caps", "inputCount" and "outputCount"
  // with their types ("caps" is checked, not kept); ConfigFormatError
  // otherwise.
  static AudioDeviceInfo fromJson(const Json& map);
  // "AudioDevicInfo(id: 1, name: x, inputCount: 2, outputcount: 0)".
  std::string toString() const;
  bool operator==(const AudioDeviceInfo&) const = default;
};

}  // namespace pj
