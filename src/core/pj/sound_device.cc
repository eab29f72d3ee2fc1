/*
 * Keeps a list of audio devices for each thread and tells listeners when a report replaces it. The
 * new list is stored before the notification goes out, so a listener that reads availableDevices()
 * sees the new entries.
 */
#include "pj/sound_device.h"

#include "logging/logger.h"
#include "pj/messages/json_fields.h"

namespace pj {
namespace {
const logging::Logger kLog("SoundDevice");
}  // namespace

SoundDevice::SoundDevice() : Notifier(equivalentEvents()) {}

SoundDevice& SoundDevice::instance() {
  thread_local SoundDevice device;
  return device;
}

void SoundDevice::updateAudioDevices(const Json& message) {
  if (message.is_null()) return;
  const Json* devices = fieldOf(message, "devices");
  if (!devices) return;
  kLog.fine("update audio devices");
  if (!devices->is_array()) throw ConfigFormatError("devices is no list: " + devices->dump());
  // Filled aside because fromJson may throw halfway; the move below is reached only after every
  // entry was read.
  std::vector<AudioDeviceInfo> list;
  for (const Json& entry : *devices) list.push_back(AudioDeviceInfo::fromJson(entry));
  availableDevices_ = std::move(list);
  std::string text;
  for (const auto& device : availableDevices_) text += (text.empty() ? "" : ", ") + device.toString();
  kLog.fine("updateAudioDevices: availableDevices=[" + text + "]");
  notify(SoundDeviceEvent{SoundDeviceChange::listChanged});
}

void SoundDevice::onNewConfig(const Sound&) {}

}  // namespace pj
