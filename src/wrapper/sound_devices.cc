/*
 * Decides whether a listed device can be used in a direction, and names it for the log. The
 * capability flag is checked first; a device whose driver is "ALSA" must then also open through
 * alsa-lib, while one of another driver passes on the flag alone.
 */
#include "sound_devices.h"

#include <dlfcn.h>

#include <cstring>

namespace pjw {
namespace {

// alsa-lib, opened at run time: the engine needs only these two calls.
using PcmOpen = int (*)(void** pcm, const char* name, int stream, int mode);
using PcmClose = int (*)(void* pcm);
constexpr int kPlayback = 0;
constexpr int kCapture = 1;
constexpr int kNonBlocking = 1;

bool alsaOpens(const char* name, Direction direction) {
  // Loaded on the first call and kept open. A failed load is remembered too, so ALSA devices then
  // stay unusable for the rest of the process.
  static void* library = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr || name == nullptr) return false;
  static auto open = reinterpret_cast<PcmOpen>(dlsym(library, "snd_pcm_open"));
  static auto close = reinterpret_cast<PcmClose>(dlsym(library, "snd_pcm_close"));
  if (open == nullptr || close == nullptr) return false;
  void* pcm = nullptr;
  // Non-blocking, so a device held by another program fails at once instead of stalling the
  // caller.
  if (open(&pcm, name, direction == Direction::capture ? kCapture : kPlayback, kNonBlocking) != 0) return false;
  close(pcm);
  return true;
}

}  // namespace

bool usableDevice(const LinphoneAudioDevice* device, Direction direction) {
  const auto capability =
      direction == Direction::capture ? LinphoneAudioDeviceCapabilityRecord : LinphoneAudioDeviceCapabilityPlay;
  if (!linphone_audio_device_has_capability(device, capability)) return false;
  const char* driver = linphone_audio_device_get_driver_name(device);
  if (driver != nullptr && std::strcmp(driver, "ALSA") == 0) {
    return alsaOpens(linphone_audio_device_get_device_name(device), direction);
  }
  return true;
}

std::string deviceLabel(const LinphoneAudioDevice* device) {
  const char* driver = linphone_audio_device_get_driver_name(device);
  const char* name = linphone_audio_device_get_device_name(device);
  return std::string(driver ? driver : "?") + ": " + (name ? name : "?");
}

}  // namespace pjw
