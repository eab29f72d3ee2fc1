// Media: the conference of two calls, sound connection and audio check of a
// call, the sound devices and the busy and call-waiting tones.
#include <algorithm>
#include <cctype>

#include "engine.h"
#include "inbound/sip_text.h"
#include "sound_devices.h"
#include "sound_server.h"
#include "tones.h"
#include "wav_player_path.h"

namespace pjw {
namespace {

// Device id of the silent null device in the device list and in
// "setSoundDevice".
constexpr int kNullDeviceId = -99;

// How long the choice of devices waits for the sound server's answer (a few
// milliseconds when it runs).
constexpr std::chrono::milliseconds kSoundServerWait{300};

std::vector<LinphoneAudioDevice*> audioDevices(LinphoneCore* core) {
  std::vector<LinphoneAudioDevice*> devices;
  bctbx_list_t* list = linphone_core_get_extended_audio_devices(core);
  for (bctbx_list_t* it = list; it != nullptr; it = it->next) {
    devices.push_back(linphone_audio_device_ref(static_cast<LinphoneAudioDevice*>(it->data)));
  }
  bctbx_list_free_with_data(list, reinterpret_cast<bctbx_list_free_func>(linphone_audio_device_unref));
  return devices;
}

void release(std::vector<LinphoneAudioDevice*>& devices) {
  for (LinphoneAudioDevice* d : devices) linphone_audio_device_unref(d);
  devices.clear();
}

}  // namespace

void Engine::doConference(const Json& r, bool connect) {
  std::vector<Call*> members;
  for (const char* key : {"firstCall", "secondCall"}) {
    const int id = callIdIn(r, key);
    if (Call* c = findLiveCall(id, connect ? "connectConference" : "destroyConference")) {
      members.push_back(c);
      continue;
    }
    // A member whose end crossed the request: nothing is joined (the stack
    // would mix a call whose streams are gone); nor left, it has left already.
    if (connect || !calls_.contains(id)) return;
  }
  if (connect && linphone_core_get_conference(core_) == nullptr) {
    LinphoneConferenceParams* params = linphone_core_create_conference_params(core_);
    linphone_conference_params_enable_audio(params, TRUE);
    linphone_conference_params_enable_video(params, FALSE);
    linphone_conference_params_enable_local_participant(params, TRUE);
    linphone_conference_params_enable_one_participant_conference(params, TRUE);
    LinphoneConference* conf = linphone_core_create_conference_with_params(core_, params);
    linphone_conference_params_unref(params);
    if (conf == nullptr) {
      log(2, "connectConference: the conference could not be created");
    } else {
      // liblinphone 5.1 leaves the streams of a call that was in the
      // conference pointing at the conference's mixer after the other
      // member ends; when the conference object goes, ending that call
      // crashes in MS2AudioStream::stop(). The reference from creation is
      // kept until every call that was in it (or in an earlier one) has
      // ended.
      conferences_.push_back(conf);
    }
  }
  if (!connect) {
    // The second call first: the application has put it on hold.
    std::reverse(members.begin(), members.end());
  }
  for (Call* c : members) {
    const bool inConference = linphone_call_get_conference(c->call) != nullptr;
    if (connect && !inConference) {
      c->conferenced = true;
      c->holdWanted = false;  // a held call is resumed into the mix
      // A paused call joins once it is resumed, so only a call that is
      // still outside after a refusal did not join.
      if (linphone_core_add_to_conference(core_, c->call) != 0 &&
          linphone_call_get_conference(c->call) == nullptr) {
        log(2, "connectConference: call " + std::to_string(c->id) + " could not join");
      }
    } else if (!connect && inConference) {
      // liblinphone 5.1 refuses to pause a call in a conference and takes a
      // call out only by pausing it; left alone there, a call stayed mixed
      // with the other and could not be held. So every member leaves, and
      // one the application has not put on hold is resumed outside the
      // mixer once it is paused (its far end sees a short hold). The
      // conference keeps its single last member meanwhile (it was made so)
      // and ends empty; the reference to it stays until its calls end.
      if (linphone_core_remove_from_conference(core_, c->call) != 0) {
        log(2, "destroyConference: call " + std::to_string(c->id) + " could not leave the conference");
      } else {
        c->leavingConference = c->holdWanted ? Call::Leaving::no : Call::Leaving::pausing;
      }
    }
  }
}

void Engine::releaseConferences(bool force) {
  if (conferences_.empty()) return;
  if (!force) {
    for (const auto& [id, c] : calls_) {
      if (c.conferenced) return;
    }
  }
  for (LinphoneConference* conf : conferences_) linphone_conference_unref(conf);
  conferences_.clear();
}

void Engine::doConnectSound(const Json& r) {
  // A call's audio port is its id + 1. A call being ended has its audio
  // stream torn down under us: touching the microphone then crashes the
  // stack, and there is nothing left to connect.
  const int port = r.value("audioPort", -1);
  Call* c = findLiveCall(port > 0 ? port - 1 : -1, "connectSound");
  if (c == nullptr) return;
  // A call's audio always runs through the sound device while it is the
  // active call; what can be chosen is whether the microphone feeds it.
  linphone_call_set_microphone_muted(c->call, r.value("muted", false));
}

void Engine::doCheckCallAudio(const Json& r) {
  Call* c = findLiveCall(r, "checkCallAudio");
  if (c == nullptr) return;
  // Active only while audio really flows both ways through a sound device:
  // the RTP counters moved since the last check, and the call is not on the
  // null device.
  // The session's live counters: liblinphone's call statistics are
  // refreshed only with RTCP reports.
  bool flowing = false;
  const RtpTransport* transport =
      linphone_call_get_stream_count(c->call) > 0 ? linphone_call_get_meta_rtp_transport(c->call, 0) : nullptr;
  if (transport != nullptr && transport->session != nullptr) {
    if (const rtp_stats_t* rtp = rtp_session_get_stats(transport->session)) {
      flowing = rtp->packet_sent > c->rtpSent && rtp->packet_recv > c->rtpReceived;
      log(3, "checkCallAudio: call " + std::to_string(c->id) + " RTP sent " + std::to_string(rtp->packet_sent) +
                 ", received " + std::to_string(rtp->packet_recv) + (nullDevice_ ? " on the null device" : ""));
      c->rtpSent = rtp->packet_sent;
      c->rtpReceived = rtp->packet_recv;
    }
  }
  emit({{"what", "onCallMediaState"}, {"callId", c->id}, {"mediaList", mediaList(*c, !flowing || nullDevice_)}});
}

int Engine::deviceId(const LinphoneAudioDevice* device) {
  const char* id = linphone_audio_device_get_id(device);
  const auto [it, added] = deviceIds_.emplace(id ? id : "", static_cast<int>(deviceIds_.size()));
  return it->second;
}

void Engine::doQueryAudioDevices() {
  std::vector<LinphoneAudioDevice*> devices = audioDevices(core_);
  Json list = Json::array();
  for (LinphoneAudioDevice* d : devices) {
    const char* name = linphone_audio_device_get_device_name(d);
    const char* driver = linphone_audio_device_get_driver_name(d);
    list.push_back({{"id", deviceId(d)}, {"name", name ? name : ""},
                    {"driver", driver ? driver : ""},
                    {"caps", static_cast<int>(linphone_audio_device_get_capabilities(d)) & 0x3},
                    {"inputCount", linphone_audio_device_has_capability(d, LinphoneAudioDeviceCapabilityRecord) ? 1 : 0},
                    {"outputCount", linphone_audio_device_has_capability(d, LinphoneAudioDeviceCapabilityPlay) ? 1 : 0}});
  }
  release(devices);
  list.push_back({{"id", kNullDeviceId}, {"name", "Null device"}, {"driver", "null"}, {"caps", 3},
                  {"inputCount", 1}, {"outputCount", 1}});
  emit({{"what", "onListAudioDevices"}, {"devices", list}});
}

void Engine::chooseDefaultDevices() {
  // Where a sound server runs, its own devices that are the user's defaults
  // right now: their streams follow the user's later choice of default and
  // move to the default when their device goes away, as ALSA's "default"
  // (the server reached through ALSA) does, but the server hands them the
  // microphone's samples every 20 ms or less. Through ALSA they came in
  // blocks of 32 ms (the stack's ALSA period), so one packet in about thirty
  // went out 40 ms after the one before. Then ALSA's "default" (the system's
  // default, also where no server answers), then the other sound server
  // devices, then the other ALSA ones, each only when it opens.
  // Not asked where the watch just found no server (a connection attempt
  // the set-up would wait for).
  const auto server = soundWatch_.serverMayAnswer() ? soundServerDefaults(kSoundServerWait) : std::nullopt;
  auto isServerDefault = [&](const LinphoneAudioDevice* d, Direction direction) {
    if (!server) return false;
    const std::string& wanted = direction == Direction::capture ? server->source : server->sink;
    const char* driver = linphone_audio_device_get_driver_name(d);
    const char* name = linphone_audio_device_get_device_name(d);
    return !wanted.empty() && driver != nullptr && std::string(driver) == "PulseAudio" && name != nullptr &&
           wanted == name && usableDevice(d, direction);
  };
  std::vector<LinphoneAudioDevice*> devices = audioDevices(core_);
  auto known = [&](Direction direction) {
    const std::string& wanted = direction == Direction::capture ? server->source : server->sink;
    return wanted.empty() || std::any_of(devices.begin(), devices.end(), [&](const LinphoneAudioDevice* d) {
             return isServerDefault(d, direction);
           });
  };
  // A default the stack has not seen yet (a headset plugged in since): the
  // stack reads its device list again, once for these defaults and not under
  // a running call (a default it never lists, like a monitor source, leaves
  // ALSA's "default" in its place).
  if (server && calls_.empty() && (!known(Direction::capture) || !known(Direction::playback))) {
    const std::string defaults = server->source + "\n" + server->sink;
    if (defaults != reloadedFor_) {
      reloadedFor_ = defaults;
      release(devices);
      linphone_core_reload_sound_devices(core_);
      devices = audioDevices(core_);
    }
  }
  auto pick = [&](Direction direction) -> LinphoneAudioDevice* {
    auto rank = [&](const LinphoneAudioDevice* d) {
      if (isServerDefault(d, direction)) return 0;
      const char* driver = linphone_audio_device_get_driver_name(d);
      const char* name = linphone_audio_device_get_device_name(d);
      const bool alsa = driver != nullptr && std::string(driver) == "ALSA";
      if (alsa && name != nullptr && std::string(name) == "default") return 1;
      return alsa ? 3 : 2;
    };
    std::vector<LinphoneAudioDevice*> order = devices;
    std::stable_sort(order.begin(), order.end(),
                     [&](const LinphoneAudioDevice* a, const LinphoneAudioDevice* b) { return rank(a) < rank(b); });
    for (LinphoneAudioDevice* d : order) {
      if (usableDevice(d, direction)) return d;
    }
    return nullptr;
  };
  LinphoneAudioDevice* capture = pick(Direction::capture);
  LinphoneAudioDevice* playback = pick(Direction::playback);
  const std::string choice =
      capture == nullptr || playback == nullptr
          ? "no sound device opens: calls use the null device"
          : "sound devices: capture " + deviceLabel(capture) + ", playback " + deviceLabel(playback);
  if (choice != deviceChoice_) {
    // A call already running keeps its devices: the sound server moves its
    // streams itself.
    if (capture == nullptr || playback == nullptr) useNullDevice();
    else useDevices(capture, playback, deviceChoice_.empty());
    deviceChoice_ = choice;
    log(3, deviceChoice_);
  }
  release(devices);
}

void Engine::followDefaultDevices() {
  if (!defaultDevices_) return;
  // Kept while nothing changed: choosing takes most of a millisecond, which
  // every call set-up waited for.
  const bool changed = soundWatch_.mayHaveChanged();
  if (changed || deviceChoice_.empty()) chooseDefaultDevices();
}

void Engine::useDevices(LinphoneAudioDevice* capture, LinphoneAudioDevice* playback, bool runningCalls) {
  linphone_core_set_use_files(core_, FALSE);
  nullDevice_ = false;
  linphone_core_set_default_input_audio_device(core_, capture);
  linphone_core_set_default_output_audio_device(core_, playback);
  if (runningCalls) {
    linphone_core_set_input_audio_device(core_, capture);
    linphone_core_set_output_audio_device(core_, playback);
  }
  linphone_core_set_ringer_device(core_, linphone_audio_device_get_id(playback));
}

void Engine::useNullDevice() {
  linphone_core_set_use_files(core_, TRUE);
  // Without a file the stack sends no audio at all, and peers that watch for
  // media end the call: a second of silence, played in a loop, is sent
  // instead, from memory, so a killed process leaves no file behind.
  if (!silence_.valid()) {
    silence_ = MemoryFile("pjw-silence", renderWav({{0, 0, 1000}}));
    silencePath_ = wavPlayerPath(silence_);
    if (silencePath_.empty()) log(2, "no silence for the null device: calls on it send no audio");
  }
  linphone_core_set_play_file(core_, silencePath_.empty() ? nullptr : silencePath_.c_str());
  linphone_core_set_record_file(core_, nullptr);
  nullDevice_ = true;
}

void Engine::doSetSoundDevice(const Json& r) {
  const int capture = r.value("capture", kNullDeviceId);
  const int playback = r.value("playback", kNullDeviceId);
  defaultDevices_ = false;
  if (capture == kNullDeviceId || playback == kNullDeviceId) {
    useNullDevice();
    return;
  }
  std::vector<LinphoneAudioDevice*> devices = audioDevices(core_);
  LinphoneAudioDevice* in = nullptr;
  LinphoneAudioDevice* out = nullptr;
  for (LinphoneAudioDevice* d : devices) {
    const int id = deviceId(d);
    if (id == capture && linphone_audio_device_has_capability(d, LinphoneAudioDeviceCapabilityRecord)) in = d;
    if (id == playback && linphone_audio_device_has_capability(d, LinphoneAudioDeviceCapabilityPlay)) out = d;
  }
  if (in == nullptr || out == nullptr) {
    log(2, "setSoundDevice: unknown device id");
  } else {
    useDevices(in, out, true);
    log(3, "sound devices set: capture " + deviceLabel(in) + ", playback " + deviceLabel(out));
    restartCallAudio();
  }
  release(devices);
}

void Engine::restartCallAudio() {
  // The stack's sound filters on Linux cannot change their device while they
  // run: the new devices only take effect when the stream is restarted, and
  // liblinphone restarts it on a call update. So a call whose audio runs is
  // updated (a re-INVITE with the same media).
  for (auto& [id, c] : calls_) {
    if (c.conferenced || linphone_call_get_state(c.call) != LinphoneCallStreamsRunning) continue;
    LinphoneCallParams* params = linphone_core_create_call_params(core_, c.call);
    if (linphone_call_update(c.call, params) != 0) log(2, "setSoundDevice: call " + std::to_string(id) + " not updated");
    linphone_call_params_unref(params);
  }
}

void Engine::doDisableSoundDevice() {
  defaultDevices_ = false;
  useNullDevice();
}

void Engine::doPlayTone(const Json& r) {
  const std::string country = lowerAscii(r.value("country", std::string("en")));
  const auto cadence = toneCadence(r.value("tone", std::string()), country);
  if (cadence.empty()) {
    log(2, "playTone: unknown tone");
    return;
  }
  doStopTone();
  // The samples live in an anonymous memory file: nothing is written to disk.
  tone_ = MemoryFile("pjw-tone", renderWav(cadence));
  if (!tone_.valid()) {
    log(2, "playTone: no memory for the tone");
    return;
  }
  tonePlayer_ = linphone_core_create_local_player(core_, nullptr, nullptr, nullptr);
  if (tonePlayer_ == nullptr || linphone_player_open(tonePlayer_, tone_.path().c_str()) != 0 ||
      linphone_player_start(tonePlayer_) != 0) {
    log(2, "playTone: the tone player did not start");
    doStopTone();
  }
}

void Engine::doStopTone() {
  if (tonePlayer_ != nullptr) {
    linphone_player_close(tonePlayer_);
    linphone_player_unref(tonePlayer_);
    tonePlayer_ = nullptr;
  }
  tone_ = MemoryFile();
}

}  // namespace pjw
