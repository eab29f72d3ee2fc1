#pragma once
// A private PulseAudio daemon for the audio tests: its own runtime folder
// and socket, null sinks only (no hardware). While it runs, this process
// (and the engine in it) talks to it through PULSE_SERVER.
#include <filesystem>
#include <memory>
#include <string>

#include "sip_peers.h"

class PulseDaemon {
 public:
  // The sinks "speaker" (the default), "mic", "spare" and "headset"; the source
  // "microphone" remaps the monitor of "mic", so what is played into "mic"
  // is what the phone hears.
  // `modules`: other sinks and sources instead, as lines of a PulseAudio
  // configuration script.
  explicit PulseDaemon(const std::filesystem::path& dir, const std::string& modules = kTestModules);
  static constexpr const char* kTestModules =
      "load-module module-null-sink sink_name=speaker sink_properties=device.description=Speaker\n"
      "load-module module-null-sink sink_name=mic sink_properties=device.description=Mic\n"
      "load-module module-null-sink sink_name=spare sink_properties=device.description=Spare\n"
      "load-module module-null-sink sink_name=headset sink_properties=device.description=Headset\n"
      "load-module module-remap-source source_name=microphone master=mic.monitor "
      "source_properties=device.description=Microphone\n"
      "set-default-sink speaker\nset-default-source microphone\n";
  ~PulseDaemon();
  bool ready() const { return ready_; }
  // Runs a PulseAudio client tool (pactl, paplay, parecord, ...) against the
  // daemon and answers its output; the exit status in `status` when given.
  std::string run(const std::string& commandLine, int* status = nullptr) const;
  std::string server() const { return "unix:" + (dir_ / "native").string(); }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<PeerProcess> process_;
  bool ready_ = false;
};

// The loudest sample (absolute value) of a 16-bit PCM WAV file; -1 when the
// file cannot be read.
int peakOfWav(const std::filesystem::path& file);
