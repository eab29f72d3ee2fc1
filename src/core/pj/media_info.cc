/*
 * Converts the engine's media and device maps through the checked field reads, so a malformed map
 * throws and no half-filled struct is returned.
 */
#include "pj/media_info.h"

#include "pj/messages/json_fields.h"

namespace pj {

MediaInfo MediaInfo::fromJson(const Json& map) {
  MediaInfo info;
  info.type = requireInt(map, "type");
  info.status = requireInt(map, "status");
  info.audioPort = optionalInt(map, "audioPort").value_or(-1);
  return info;
}

// A port that was not given is written as -1 and not left out; reading the result back still gives
// an equal struct.
Json MediaInfo::toJson() const { return Json{{"type", type}, {"status", status}, {"audioPort", audioPort}}; }

AudioDeviceInfo AudioDeviceInfo::fromJson(const Json& map) {
  AudioDeviceInfo info;
  info.name = requireText(map, "name");
  info.driver = requireText(map, "driver");
  info.id = requireInt(map, "id");
  (void)requireInt(map, "caps");
  info.inputCount = requireInt(map, "inputCount");
  info.outputCount = requireInt(map, "outputCount");
  return info;
}

std::string AudioDeviceInfo::toString() const {
  return "AudioDevicInfo(id: " + std::to_string(id) + ", name: " + name + ", inputCount: " + std::to_string(inputCount) +
         ", outputcount: " + std::to_string(outputCount) + ")";
}

}  // namespace pj
