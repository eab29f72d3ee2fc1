// What a caller hears: the lag of each echoed click, the engine beside
// baresip in one run. A private PulseAudio daemon has one stereo null sink
// "loop": the phones' microphone is its left channel, their speaker its
// right one, so a click played into the left channel and its echo from the
// speaker land on one recording. The far end is a sipp UAS echoing RTP on
// 127.0.0.1. Neither phone is given a device: both take the defaults.
// The first call of each phone and codec lasts 30 s and its RTP is watched
// on the loopback interface (a packet socket, as tshark would: needs root
// or CAP_NET_RAW) for gaps over 40 ms, per direction.
//
//   build/bin/wrapper_voice_latency_bench [calls] [seconds of the watched call]
//   (SOFTPHONE_BINARY_DIR=build)
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <thread>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "pulse_daemon.h"
#include "sip_peers.h"
#include "temp_home.h"
#include "wrapper_driver.h"

namespace {

using namespace std::chrono_literals;

constexpr int kRate = 16000;
constexpr int kClicks = 5;
constexpr double kGapMs = 40;
int watchedSeconds = 30;

// The UDP packets to and from one port on the loopback interface, with the
// kernel's receive times; counts the gaps over 40 ms per direction.
class RtpWatch {
 public:
  struct Direction {
    int packets = 0;
    int gaps = 0;
    double longestMs = 0;
    double firstMs = -1;
    double lastMs = -1;
    // Packets a second between the first packet and the last.
    double rate() const { return packets > 1 ? 1000.0 * (packets - 1) / (lastMs - firstMs) : 0; }
    void add(double ms) {
      if (firstMs < 0) firstMs = ms;
      if (lastMs >= 0) {
        const double gap = ms - lastMs;
        gaps += gap > kGapMs;
        longestMs = std::max(longestMs, gap);
      }
      lastMs = ms;
      ++packets;
    }
  };

  explicit RtpWatch(int port) : port_(port) {
    fd_ = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (fd_ < 0) return;
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    const int buffer = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_IP);
    address.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    thread_ = std::thread([this] { run(); });
  }
  ~RtpWatch() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ready() const { return fd_ >= 0; }
  // True once packets went both ways.
  bool flowing() const { return flowing_; }
  // Ends the watch; then toPeer and fromPeer hold the figures. Packets the
  // kernel took until now are still counted (on a busy loopback the reader
  // may lag behind).
  void finish() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    stopMs_ = static_cast<double>(now.tv_sec) * 1000 + static_cast<double>(now.tv_nsec) / 1e6;
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  Direction toPeer, fromPeer;

 private:
  void run() {
    char packet[2048];
    char control[256];
    while (true) {
      pollfd p{fd_, POLLIN, 0};
      const bool stopping = stop_;
      if (poll(&p, 1, stopping ? 0 : 100) <= 0) {
        if (stopping) break;
        continue;
      }
      sockaddr_ll from{};
      iovec io{packet, sizeof packet};
      msghdr message{};
      message.msg_name = &from;
      message.msg_namelen = sizeof from;
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      const ssize_t size = recvmsg(fd_, &message, 0);
      // The loopback shows each packet twice: as sent and as received.
      if (size < 20 || from.sll_pkttype == PACKET_OUTGOING) continue;
      const auto* ip = reinterpret_cast<const iphdr*>(packet);
      const std::size_t head = ip->ihl * 4u;
      if (ip->protocol != IPPROTO_UDP || static_cast<std::size_t>(size) < head + sizeof(udphdr)) continue;
      const auto* udp = reinterpret_cast<const udphdr*>(packet + head);
      double ms = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec t{};
          std::memcpy(&t, CMSG_DATA(c), sizeof t);
          ms = static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_nsec) / 1e6;
        }
      }
      if (stopping && ms > stopMs_) break;
      if (ntohs(udp->dest) == port_) toPeer.add(ms);
      else if (ntohs(udp->source) == port_) fromPeer.add(ms);
      flowing_ = toPeer.packets > 0 && fromPeer.packets > 0;
    }
  }

  int port_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> flowing_{false};
  std::atomic<double> stopMs_{0};
  std::thread thread_;
};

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

// A sipp callee on the port that answers with the codec and echoes RTP
// from and to `mediaPort`.
std::unique_ptr<PeerProcess> startEcho(const std::filesystem::path& dir, const std::string& codec, int port,
                                       int mediaPort) {
  const auto scenario = dir / ("echo-" + codec + ".xml");
  std::ofstream(scenario) << echoScenario(codec);
  auto sipp = std::make_unique<PeerProcess>(
      std::vector<std::string>{"sipp", "-sf", scenario.string(), "-rtp_echo", "-i", "127.0.0.1", "-p",
                               std::to_string(port), "-mp", std::to_string(mediaPort), "-m", "1", "-nostdin"},
      dir / "sipp.log");
  std::this_thread::sleep_for(300ms);
  return sipp;
}

// Plays the clicks and records the loop during one call.
std::vector<double> heardLags(const PulseDaemon& pulse, const std::filesystem::path& dir, const std::string& name) {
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
  RtpWatch::Direction sent, received;  // of the watched call
  bool watched = false;
};

// The clicks of one call; the first call is held and watched for gaps.
// Clicks and watch start once RTP flows both ways: a phone sends its first
// packet only when its devices deliver, through this daemon over a second
// after the answer (baresip too).
void measureCall(const PulseDaemon& pulse, const std::filesystem::path& dir, const std::string& name, int call,
                 int mediaPort, Result& r) {
  RtpWatch watch(mediaPort);
  const auto flowing = std::chrono::steady_clock::now() + 5s;
  while (watch.ready() && !watch.flowing() && std::chrono::steady_clock::now() < flowing) {
    std::this_thread::sleep_for(10ms);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(watchedSeconds);
  for (double lag : heardLags(pulse, dir, name)) r.lags.push_back(lag);
  if (call != 0) return;
  if (!watch.ready()) {
    std::cerr << "no packet socket on the loopback (root or CAP_NET_RAW): RTP gaps not watched\n";
    return;
  }
  std::this_thread::sleep_until(until);
  watch.finish();
  r.sent = watch.toPeer;
  r.received = watch.fromPeer;
  r.watched = true;
}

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
    const int mediaPort = freePort();
    auto sipp = startEcho(dir, codec, port, mediaPort);
    driver.skipPending();
    driver.send({{"what", "newCall"}, {"target", "sip:echo@127.0.0.1:" + std::to_string(port)}, {"hidden", false},
                 {"accId", accId}, {"headers", Json::object()}});
    const auto call = driver.waitFor("callAdded");
    if (!call || (*call)["status"] != 0) break;
    const int callId = (*call)["callId"];
    if (!driver.waitFor("onCallMediaState", [callId](const Json& e) { return e["callId"] == callId; })) break;
    measureCall(pulse, dir, "engine", i, mediaPort, r);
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
    const int mediaPort = freePort();
    auto sipp = startEcho(dir, codec, port, mediaPort);
    // baresip dials the URI given with -e at start and is ended after the call.
    PeerProcess baresip({"env", "PULSE_SERVER=" + pulse.server(), "baresip", "-f", home.string(), "-e",
                         "/dial sip:echo@127.0.0.1:" + std::to_string(port)},
                        dir / "baresip.log");
    std::this_thread::sleep_for(1500ms);
    measureCall(pulse, dir, "baresip", i, mediaPort, r);
    baresip.stop();
    sipp->wait(3s);
  }
  return r;
}

}  // namespace

void printGaps(const std::string& codec, const char* phone, const Result& r) {
  if (!r.watched) return;
  std::printf("%-5s %-7s RTP gaps >40 ms in %d s: sent %d (%d packets, %.2f/s, longest %.1f ms), "
              "received %d (%d packets, %.2f/s, longest %.1f ms)\n",
              codec.c_str(), phone, watchedSeconds, r.sent.gaps, r.sent.packets, r.sent.rate(), r.sent.longestMs,
              r.received.gaps, r.received.packets, r.received.rate(), r.received.longestMs);
}

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (argc > 2) watchedSeconds = std::max(1, std::atoi(argv[2]));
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
    printGaps(codec, "engine", engine);
    printGaps(codec, "baresip", baresip);
    std::fflush(stdout);
  }
  return 0;
}
