#pragma once
// Which of the stack's sound devices can really be used.
//
// liblinphone 5.1 reports the devices of PulseAudio and ALSA with the type
// "Unknown", so the type says nothing. ALSA's "default" is listed even on a
// machine without sound card or sound server, where opening it fails; it is
// tried once, so the null device is used only where nothing opens.
#include <string>

#include <linphone/core.h>

namespace pjw {

enum class Direction { capture, playback };

// True when the device can be opened in the direction: a device of a sound
// server always; an ALSA device when alsa-lib opens it.
bool usableDevice(const LinphoneAudioDevice* device, Direction direction);

// "driver: name" for the log.
std::string deviceLabel(const LinphoneAudioDevice* device);

}  // namespace pjw
