// What a caller hears: the lag of each echoed click, the engine beside
// baresip in one run. A private PulseAudio daemon has one stereo null sink
// "loop": the phones' microphone is its left channel, their speaker its
// right one, so a click played into the left channel and its echo from the
// speaker land on one recording. The far end is a sipp UAS echoing RTP on
// 127.0.0.1. Neither phone is given a device: both take the defaults.
//
//   build/bin/wrapper_voice_latency_bench [calls]   (SOFTPHONE_BINARY_DIR=build)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

#include "pulse_daemon.h"
#include "sip_peers.h"
#include "temp_home.h"
#include "wrapper_driver.h"

namespace {

using namespace std::chrono_literals;

constexpr int kRate = 16000;
constexpr int kClicks = 5;

const char* kLoopModules =
    "load-module module-null-sink sink_name=loop channels=2 rate=16000 "
    "sink_properties=device.description=Loop\n"
    "load-module module-remap-source source_name=microphone master=loop.monitor channels=1 "
    "master_channel_map=front-left channel_map=mono source_properties=device.description=Microphone\n"
    "load-module module-remap-sink sink_name=speaker master=loop channels=1 master_channel_map=front-right "
    "channel_map=mono sink_properties=device.description=Speaker\n"
    "set-default-sink speaker\nset-default-source microphone\n";

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void put16(std::string& s, int v) { s += static_cast<char>(v & 0xff); s += static_cast<char>((v >> 8) & 0xff); }
void put32(std::string& s, uint32_t v) { for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff); }

// Stereo: a 20 ms burst of 1 kHz on the left every second, silence on the right.
void writeClicks(const std::filesystem::path& file) {
  std::string samples;
  for (int i = 0; i < kRate * (kClicks + 1); ++i) {
    const int inSecond = i % kRate;
    const double value = i >= kRate / 2 && inSecond < kRate / 50 ? 12000 * std::sin(2 * M_PI * 1000 * i / kRate) : 0;
    put16(samples, static_cast<int>(value));
    put16(samples, 0);
  }
  std::string wav = "RIFF";
  put32(wav, static_cast<uint32_t>(36 + samples.size()));
  wav += "WAVEfmt ";
  put32(wav, 16); put16(wav, 1); put16(wav, 2); put32(wav, kRate); put32(wav, kRate * 4); put16(wav, 4); put16(wav, 16);
  wav += "data";
  put32(wav, static_cast<uint32_t>(samples.size()));
  std::ofstream(file, std::ios::binary) << wav << samples;
}

// Lags (ms) from each click onset on the left to the next onset on the right.
std::vector<double> clickLags(const std::filesystem::path& recording) {
  std::ifstream in(recording, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto data = bytes.find("data");
  std::vector<double> lags;
  if (data == std::string::npos) return lags;
  std::vector<int> left, right;
  for (std::size_t i = data + 8; i + 3 < bytes.size(); i += 4) {
    left.push_back(std::abs(static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8))));
    right.push_back(std::abs(static_cast<int16_t>(static_cast<uint8_t>(bytes[i + 2]) | (static_cast<uint8_t>(bytes[i + 3]) << 8))));
  }
  const int threshold = 2000;
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (left[i] < threshold) continue;
    // The echo: the first loud sample on the right within a second.
    for (std::size_t j = i; j < right.size() && j < i + kRate; ++j) {
      if (right[j] >= threshold) {
        lags.push_back(1000.0 * static_cast<double>(j - i) / kRate);
        break;
      }
    }
    i += kRate / 2;  // past this click
  }
  return lags;
}

std::string echoScenario(const std::string& codec) {
  const std::string rtpmap = codec == "opus" ? "a=rtpmap:96 opus/48000/2\n" : "a=rtpmap:0 PCMU/8000\n";
  const std::string pt = codec == "opus" ? "96" : "0";
  const std::string sdp = "v=0\no=- 1 1 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\nm=audio [media_port] RTP/AVP " +
                          pt + "\n" + rtpmap;
  auto reply = [](const std::string& code, const std::string& body) {
    std::string text = "<send" + std::string(body.empty() ? "" : " retrans=\"500\"") + "><![CDATA[\nSIP/2.0 " + code +
                       "\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]e[call_number]\n[last_Call-ID:]\n[last_CSeq:]\n"
                       "[last_Record-Route:]\nContact: <sip:echo@[local_ip]:[local_port]>\n";
    if (body.empty()) return text + "Content-Length: 0\n\n]]></send>\n";
    return text + "Content-Type: application/sdp\nContent-Length: [len]\n\n" + body + "]]></send>\n";
  };
  return "<?xml version=\"1.0\"?><scenario name=\"echo\">\n<recv request=\"INVITE\"/>\n" + reply("200 OK", sdp) +
         "<recv request=\"ACK\"/>\n<recv request=\"BYE\"/>\n" + reply("200 OK", "") + "</scenario>\n";
}

// A sipp callee on the port that answers with the codec and echoes RTP.
std::unique_ptr<PeerProcess> startEcho(const std::filesystem::path& dir, const std::string& codec, int port) {
  const auto scenario = dir / ("echo-" + codec + ".xml");
  std::ofstream(scenario) << echoScenario(codec);
  auto sipp = std::make_unique<PeerProcess>(
      std::vector<std::string>{"sipp", "-sf", scenario.string(), "-rtp_echo", "-i", "127.0.0.1", "-p",
                               std::to_string(port), "-mp", std::to_string(freePort()), "-m", "1", "-nostdin"},
      dir / "sipp.log");
  std::this_thread::sleep_for(300ms);
  return sipp;
}

// Plays the clicks and records the loop during one call.
std::vector<double> measureCall(const PulseDaemon& pulse, const std::filesystem::path& dir, const std::string& name) {
  const auto clicks = dir / "clicks.wav";
  if (!std::filesystem::exists(clicks)) writeClicks(clicks);
  const auto heard = dir / (name + ".wav");
  auto recorder = std::make_unique<PeerProcess>(
      std::vector<std::string>{"env", "PULSE_SERVER=" + pulse.server(), "parecord", "--device=loop.monitor",
                               "--file-format=wav", "--format=s16le", "--rate=16000", "--channels=2",
                               "--latency-msec=10", heard.string()},
      dir / (name + ".rec.log"));
  std::this_thread::sleep_for(300ms);
  pulse.run("paplay --device=loop --latency-msec=10 " + clicks.string());
  std::this_thread::sleep_for(1200ms);
  recorder.reset();
  return clickLags(heard);
}

struct Result {
  std::vector<double> lags;
};

Result benchEngine(const PulseDaemon& pulse, const Kamailio& kamailio, const std::filesystem::path& dir,
                   const std::string& codec, int calls) {
  Result r;
  const char* bin = std::getenv("SOFTPHONE_BINARY_DIR");
  static WrapperDriver driver(std::string(bin ? bin : ".") + "/bin/libpjsua-wrapper.so");
  if (!driver.loaded() || driver.init() != 0) return r;
  driver.send({{"what", "register"},
               {"regUri", "sip:lat@127.0.0.1:" + std::to_string(kamailio.port()) + ";transport=TCP"},
               {"id", "sip:lat@127.0.0.1"}, {"username", "lat"}, {"password", Kamailio::kPassword},
               {"codecs", {{codec == "opus" ? "opus" : "PCMU", 200}}}});
  const auto added = driver.waitFor("accountAdded");
  if (!added || !driver.waitFor("onRegState", [](const Json& e) { return e["code"] == 200; })) return r;
  const int accId = (*added)["accId"];
  for (int i = 0; i < calls; ++i) {
    const int port = freePort();
    auto sipp = startEcho(dir, codec, port);
    driver.skipPending();
    driver.send({{"what", "newCall"}, {"target", "sip:echo@127.0.0.1:" + std::to_string(port)}, {"hidden", false},
                 {"accId", accId}, {"headers", Json::object()}});
    const auto call = driver.waitFor("callAdded");
    if (!call || (*call)["status"] != 0) break;
    const int callId = (*call)["callId"];
    if (!driver.waitFor("onCallMediaState", [callId](const Json& e) { return e["callId"] == callId; })) break;
    std::this_thread::sleep_for(500ms);
    for (double lag : measureCall(pulse, dir, "engine")) r.lags.push_back(lag);
    driver.send({{"what", "hangupCall"}, {"callId", callId}, {"code", 0}});
    driver.waitFor("onCallState", [callId](const Json& e) { return e["callId"] == callId && e["state"] == 6; });
    sipp->wait(5s);
  }
  driver.send({{"what", "destroy"}});
  std::this_thread::sleep_for(1500ms);
  return r;
}

Result benchBaresip(const PulseDaemon& pulse, const std::filesystem::path& dir, const std::string& codec, int calls) {
  Result r;
  const auto home = dir / ("baresip-" + codec);
  std::filesystem::create_directories(home);
  std::ofstream(home / "config") << "poll_method epoll\nsip_listen 127.0.0.1:" << freePort() << "\n"
                                 << "module_path /usr/lib/baresip/modules\nmodule g711.so\nmodule opus.so\n"
                                 << "module pulse.so\nmodule_app account.so\nmodule_app menu.so\n"
                                 << "audio_source pulse,microphone\naudio_player pulse,speaker\n"
                                 << "audio_alert pulse,speaker\n";
  // No registrar: baresip calls the echo peer directly.
  std::ofstream(home / "accounts") << "<sip:lat2@127.0.0.1>;regint=0;audio_codecs="
                                   << (codec == "opus" ? "opus/48000/2" : "PCMU") << "\n";
  for (int i = 0; i < calls; ++i) {
    const int port = freePort();
    auto sipp = startEcho(dir, codec, port);
    // baresip dials the URI given with -e at start and is ended after the call.
    PeerProcess baresip({"env", "PULSE_SERVER=" + pulse.server(), "baresip", "-f", home.string(), "-e",
                         "/dial sip:echo@127.0.0.1:" + std::to_string(port)},
                        dir / "baresip.log");
    std::this_thread::sleep_for(1500ms);
    for (double lag : measureCall(pulse, dir, "baresip")) r.lags.push_back(lag);
    baresip.stop();
    sipp->wait(3s);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  TempDir dir;
  PulseDaemon pulse(dir.path() / "pulse", kLoopModules);
  if (!pulse.ready()) {
    std::cerr << "the PulseAudio daemon did not start\n";
    return 1;
  }
  Kamailio kamailio(dir.path());
  if (!kamailio.ready()) {
    std::cerr << "kamailio did not start\n";
    return 1;
  }
  for (const std::string codec : {"pcmu", "opus"}) {
    const Result engine = benchEngine(pulse, kamailio, dir.path(), codec, calls);
    const Result baresip = benchBaresip(pulse, dir.path(), codec, calls);
    std::printf("%-5s engine  clicks %2zu  median lag %6.1f ms\n", codec.c_str(), engine.lags.size(), median(engine.lags));
    std::printf("%-5s baresip clicks %2zu  median lag %6.1f ms\n", codec.c_str(), baresip.lags.size(), median(baresip.lags));
    if (!engine.lags.empty() && !baresip.lags.empty()) {
      std::printf("%-5s ratio engine/baresip %.2f\n", codec.c_str(), median(engine.lags) / median(baresip.lags));
    }
  }
  return 0;
}
