#pragma once
// The main worker's list of audio devices, filled from the SIP worker's
// "listAudioDevices" reports. One per worker, made on first use.
#include <vector>

#include "helper/json.h"
#include "helper/observe.h"
#include "pj/media_info.h"

class Sound;

namespace pj {

enum class SoundDeviceChange { listChanged };
using SoundDeviceEvent = ChangeEvent<SoundDeviceChange>;

class SoundDevice : public Notifier<SoundDeviceEvent> {
 public:
  static SoundDevice& instance();
  // The event-kind groups of the list's notifier: [[0]].
  static Groups equivalentEvents() { return {{0}}; }

  const std::vector<AudioDeviceInfo>& availableDevices() const { return availableDevices_; }
  // Devices that can ring: nothing fills it on the desktop.
  const std::vector<AudioDeviceInfo>& ringDevices() const { return ringDevices_; }

  // Replaces the list with the message's "devices" and notifies listChanged
  // (also for an empty list). A null message or "devices" changes nothing.
  // Every entry needs all six fields with their types: otherwise it throws
  // ConfigFormatError and the list stays as it was.
  void updateAudioDevices(const Json& message);

  // The sound section changes nothing here.
  void onNewConfig(const Sound& section);

 private:
  SoundDevice();
  std::vector<AudioDeviceInfo> availableDevices_;
  std::vector<AudioDeviceInfo> ringDevices_;
};

}  // namespace pj
