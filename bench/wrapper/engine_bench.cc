// Call set-up (dial -> established), idle CPU of the engine thread and
// resident memory with one account registered: the engine through its four
// C functions, and baresip driven over its ctrl_tcp module, in one run
// against the same kamailio (registrar, proxy) and sipp UAS on 127.0.0.1.
//
// The calls of the two alternate, one at a time; with a pause, each side
// waits that long between its own calls (a phone that has been idle for a
// while, as a user's calls are). Then the engine alone: how
// soon its ACK follows a 200 on the wire, at a raw UAS behind kamailio that
// answers at once (both relays included).
//
//   build/bin/wrapper_engine_bench [calls] [pause s]      (SOFTPHONE_BINARY_DIR=build)
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "engine_calls.h"
#include "raw_sip.h"
#include "sip_peers.h"
#include "temp_home.h"
#include "wrapper_driver.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using bench::median;
using bench::ms;

// CPU time (user + system) in ms of a /proc stat file.
double cpuMs(const std::string& statPath) {
  // The process name sits in parentheses and may itself hold blanks or ")", so the text is cut at
  // the last ")". What follows starts with field 3 of the stat line, hence the count from 3: field
  // 14 is the user time and 15 the system time, both in clock ticks. At 100 ticks a second, 30 +
  // 20 ticks give 500 ms, and one tick is 10 ms, the finest step the result can show. A file that
  // can't be read gives -1.
  std::ifstream in(statPath);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) {
      stime = std::atol(field.c_str());
      break;
    }
  }
  return 1000.0 * static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Resident memory from the VmRSS line of a /proc status file; atol skips the padding after the
// colon and stops before the unit. Without such a line the result is -1.
long rssKb(const std::string& statusPath) {
  std::ifstream in(statusPath);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Finds the engine's thread by its name among the tasks of this process, so the library must be
// loaded and its thread running before this is called. With no match the path is empty, and cpuMs
// answers -1 for it.
std::string engineThreadStat() {
  DIR* dir = opendir("/proc/self/task");
  std::string found;
  while (dirent* entry = dir ? readdir(dir) : nullptr) {
    if (entry->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + entry->d_name;
    std::ifstream comm(base + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "pjw-engine") found = base + "/stat";
  }
  if (dir) closedir(dir);
  return found;
}

// The calls of the engine and of baresip take turns, one call at a time,
// so that both see the same machine at the same time.
class Turns {
 public:
  // Waits until `side` (0 the engine, 1 baresip) may call, or the other has
  // finished.
  void take(int side) {
    // Returns at once when the turn is already this side's. It does not mark the turn as taken:
    // the side keeps it until it calls pass or finish, so each call needs a pass after it.
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return turn_ == side || done_[1 - side]; });
  }
  void pass(int side) {
    std::lock_guard lock(mutex_);
    turn_ = 1 - side;
    changed_.notify_all();
  }
  // Sets done_ for good, so the other side's take never blocks again, whatever turn_ says. A side
  // that gives up early must get here too, or the other would wait forever.
  void finish(int side) {
    std::lock_guard lock(mutex_);
    done_[side] = true;
    turn_ = 1 - side;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // The engine dials first; baresip's first take waits for the engine's first pass or its finish.
  int turn_ = 0;
  bool done_[2] = {false, false};
};

// What one side measured. A -1 stands for a figure not taken, and an empty setupMs for a side
// without a single completed call, which makes main exit with 1.
struct Figures {
  std::vector<double> setupMs;
  std::vector<double> ackMs;  // 200 -> ACK at the far end (the engine only)
  double idleCpuMsPer10s = -1;
  long rssKb = -1;
};

// Calls to a raw UAS behind the registrar that answers each INVITE at once:
// ms from its 200 to the ACK it receives.
std::vector<double> ackDelays(WrapperDriver& driver, int accId, const Kamailio& kamailio, int calls) {
  // Stops at the first call that fails and returns the delays gathered until then; without a
  // socket the result is empty, and print leaves the line out.
  std::vector<double> delays;
  RawSipSocket uas(RawSipSocket::Transport::Udp, kamailio.port());
  RtpSink rtp;
  if (!uas.connected()) return delays;
  // The answer carries one codec, PCMU, the one benchEngine names when it registers, and points
  // the engine's audio at the port of rtp, which lives until the last call is over.
  const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
                          std::to_string(rtp.port()) + " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n";
  for (int i = 0; i < calls; ++i) {
    driver.skipPending();
    driver.send({{"what", "newCall"}, {"target", "sip:peer@127.0.0.1:" + std::to_string(uas.localPort())},
                 {"hidden", false}, {"accId", accId}, {"headers", Json::object()}});
    const auto added = driver.waitFor("callAdded");
    const auto invite = uas.receiveStarting("INVITE", 5s);
    if (!added || (*added)["status"] != 0 || !invite) break;
    const int callId = (*added)["callId"];
    // The answer is built before the clock starts, so only the way of the 200 and of the ACK is
    // timed. The number in the tag gives each call a tag of its own.
    const std::string ok = okFromUas(*invite, ";tag=benchuas" + std::to_string(i), uas.localPort(), sdp);
    const auto sent = Clock::now();
    if (!uas.send(ok) || !uas.receiveStarting("ACK", 5s)) break;
    delays.push_back(ms(Clock::now() - sent));
    driver.waitFor("onCallState", [callId](const Json& e) { return e["callId"] == callId && e["state"] == 5; });
    driver.send({{"what", "hangupCall"}, {"callId", callId}, {"code", 0}});
    // The BYE belongs to a dialog that already has the tag from the 200, so none is added here,
    // and the answer has no body. If no BYE comes within 5 s, the loop still goes on to wait for
    // the call's end.
    if (const auto bye = uas.receiveStarting("BYE", 5s)) uas.send(okFromUas(*bye, "", uas.localPort(), ""));
    driver.waitFor("onCallState", [callId](const Json& e) { return e["callId"] == callId && e["state"] == 6; });
    std::this_thread::sleep_for(200ms);
  }
  return delays;
}

// Runs on a thread of its own beside benchBaresip: registers, measures 10 s of idling, makes its
// calls in turn with baresip, then times the ACKs alone. Each early return hands back the figures
// gathered so far.
Figures benchEngine(const Kamailio& kamailio, int uasPort, int calls, std::chrono::seconds pause, Turns& turns) {
  Figures f;
  // The destructor calls finish on every way out, early returns included, so baresip isn't left
  // waiting for a turn. Being declared before the driver, it runs after the driver is gone.
  struct Finish {
    Turns& turns;
    ~Finish() { turns.finish(0); }
  } finish{turns};
  const char* dir = std::getenv("SOFTPHONE_BINARY_DIR");
  WrapperDriver driver(std::string(dir ? dir : ".") + "/bin/libpjsua-wrapper.so");
  if (!driver.loaded() || driver.init() != 0) {
    std::cerr << "engine: library not loaded or stack not started\n";
    return f;
  }
  if (std::getenv("BENCH_LOG")) driver.send({{"what", "logToFile"}, {"filePath", std::getenv("BENCH_LOG")}});
  driver.send({{"what", "register"},
               {"regUri", "sip:bench@127.0.0.1:" + std::to_string(kamailio.port()) + ";transport=TCP"},
               {"id", "sip:bench@127.0.0.1"}, {"username", "bench"}, {"password", Kamailio::kPassword},
               {"codecs", {{"PCMU", 150}}}});
  const auto added = driver.waitFor("accountAdded");
  // Both are needed: accountAdded brings the accId for the calls, and only the 200 shows that the
  // registrar accepted the account.
  if (!added || !driver.waitFor("onRegState", [](const Json& e) { return e["code"] == 200; })) {
    std::cerr << "engine: no registration\n";
    return f;
  }
  const int accId = (*added)["accId"];
  // Keeps the work of registering out of the idle measurement.
  std::this_thread::sleep_for(500ms);
  const std::string stat = engineThreadStat();
  const double before = cpuMs(stat);
  std::this_thread::sleep_for(10s);
  f.idleCpuMsPer10s = cpuMs(stat) - before;
  // Counts the whole process, this benchmark included, while the CPU figure above is that of the
  // engine's thread alone. For baresip both figures are of its whole process.
  f.rssKb = rssKb("/proc/self/status");
  for (int i = 0; i < calls; ++i) {
    turns.take(0);
    // One call at a time, so that the turn can change after each. The function returns after the
    // hang-up and its short sleep, so the engine's call is over when baresip dials.
    const std::vector<double> one =
        bench::engineCallSetups(driver, accId, "sip:uas@127.0.0.1:" + std::to_string(uasPort), 1);
    turns.pass(0);
    if (one.empty()) break;
    f.setupMs.push_back(one.front());
    // The pause comes after the turn is passed, so baresip can call meanwhile; after the last call
    // there is none.
    if (i + 1 < calls) std::this_thread::sleep_for(pause);
  }
  turns.take(0);  // after baresip's last call
  f.ackMs = ackDelays(driver, accId, kamailio, calls);
  driver.send({{"what", "destroy"}});
  std::this_thread::sleep_for(1s);
  return f;
}

// baresip's ctrl_tcp: netstring-framed JSON both ways.
class Ctrl {
 public:
  // baresip has only just been started and may not listen yet, so this tries up to 100 times, 50
  // ms apart, about 5 s when each attempt is refused at once. Each try takes a new socket, since
  // one whose connect failed can't be relied on for another. If all fail, fd_ stays -1 and ok() is
  // false.
  explicit Ctrl(int port) {
    for (int i = 0; i < 100 && fd_ < 0; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(port));
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        fd_ = fd;
      } else {
        close(fd);
        std::this_thread::sleep_for(50ms);
      }
    }
  }
  ~Ctrl() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void command(const std::string& name, const std::string& params) {
    // A netstring is the length in bytes, a colon, the bytes and a comma: the quit command with
    // empty params is 42 bytes of JSON and goes out as "42:{...},".
    const std::string json = Json({{"command", name}, {"params", params}, {"token", "b"}}).dump();
    const std::string framed = std::to_string(json.size()) + ":" + json + ",";
    if (write(fd_, framed.data(), framed.size()) < 0) std::cerr << "baresip: write failed\n";
  }
  // Waits for an event of the type; false on time-out.
  bool waitEvent(const std::string& type, std::chrono::milliseconds timeout) {
    // The deadline is fixed once, so a stream of other messages can't extend the wait. Messages
    // that don't match, replies to commands among them, are dropped, so events must be awaited in
    // the order they arrive. A closed connection also gives false.
    const auto until = Clock::now() + timeout;
    for (;;) {
      while (auto message = take()) {
        if (message->value("event", false) && message->value("type", "") == type) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[4096];
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) return false;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  // Takes one whole message off the front of pending_, or leaves it untouched until the rest has
  // been read. For "5:hello," the colon is at 1, so 1 + 1 + 5 + 1 = 8 bytes must be there; strtoul
  // stops at the colon by itself.
  std::optional<Json> take() {
    const auto colon = pending_.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const std::size_t length = std::strtoul(pending_.c_str(), nullptr, 10);
    if (pending_.size() < colon + 1 + length + 1) return std::nullopt;
    const std::string body = pending_.substr(colon + 1, length);
    pending_.erase(0, colon + 1 + length + 1);
    return Json::parse(body, nullptr, false);
  }
  int fd_ = -1;
  std::string pending_;
};

Figures benchBaresip(const Kamailio& kamailio, int uasPort, int calls, std::chrono::seconds pause,
                     const std::filesystem::path& dir, Turns& turns) {
  Figures f;
  // As in benchEngine: whichever way this returns, the engine's next take no longer blocks.
  struct Finish {
    Turns& turns;
    ~Finish() { turns.finish(1); }
  } finish{turns};
  const auto home = dir / "baresip";
  std::filesystem::create_directories(home);
  const int ctrlPort = freePort();
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // baresip starts and reads it. The same holds for the accounts file.
  std::ofstream(home / "config") << "poll_method epoll\nsip_listen 127.0.0.1:" << freePort() << "\n"
                                 << "module_path /usr/lib/baresip/modules\n"
                                 << "module g711.so\nmodule aubridge.so\n"
                                 << "module_app account.so\nmodule_app menu.so\nmodule_app ctrl_tcp.so\n"
                                 << "ctrl_tcp_listen 127.0.0.1:" << ctrlPort << "\n"
                                 // No sound card: the call's audio loops through baresip's bridge.
                                 << "audio_source aubridge,bench\naudio_player aubridge,bench\naudio_alert aubridge,alert\n"
                                 << "sip_trans_def udp\n";
  // A user other than the engine's, so the two register separately at the same kamailio, both over
  // TCP.
  std::ofstream(home / "accounts") << "<sip:bench2@127.0.0.1>;auth_pass=" << Kamailio::kPassword
                                   << ";outbound=\"sip:127.0.0.1:" << kamailio.port()
                                   << ";transport=tcp\";regint=300;audio_codecs=PCMU\n";
  PeerProcess baresip({"baresip", "-f", home.string()}, dir / "baresip.log");
  Ctrl ctrl(ctrlPort);
  // The registration may be over before the control connection is up.
  if (ctrl.ok()) ctrl.waitEvent("REGISTER_OK", 2s);
  if (!ctrl.ok()) {
    std::ifstream log(dir / "baresip.log");
    std::cerr << "baresip: no control connection or no registration:\n" << log.rdbuf() << "\n";
    return f;
  }
  // The baresip process: the newest child named baresip.
  std::string pid;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    std::ifstream status(entry.path() / "status");
    std::string line;
    bool child = false;
    while (std::getline(status, line)) {
      if (line.rfind("PPid:", 0) == 0) child = std::atoi(line.c_str() + 5) == getpid();
    }
    // The parent must be this process, so a baresip that someone else runs on the machine isn't
    // measured.
    if (name == "baresip" && child) pid = entry.path().filename();
  }
  std::this_thread::sleep_for(500ms);
  const double before = cpuMs("/proc/" + pid + "/stat");
  std::this_thread::sleep_for(10s);
  f.idleCpuMsPer10s = cpuMs("/proc/" + pid + "/stat") - before;
  f.rssKb = rssKb("/proc/" + pid + "/status");
  for (int i = 0; i < calls; ++i) {
    // Sleeps before asking for the turn, so the engine can call during baresip's pause.
    if (i > 0) std::this_thread::sleep_for(pause);
    turns.take(1);
    // Passes the turn at the end of each round, also when a failed call breaks out of the loop.
    struct Pass {
      Turns& turns;
      ~Pass() { turns.pass(1); }
    } pass{turns};
    // Started once the turn is held, so waiting for the engine isn't counted.
    const auto start = Clock::now();
    ctrl.command("dial", "sip:uas@127.0.0.1:" + std::to_string(uasPort));
    if (!ctrl.waitEvent("CALL_ESTABLISHED", 10s)) {
      std::ifstream log(dir / "baresip.log");
      std::cerr << "baresip: the call was not established:\n" << log.rdbuf() << "\n";
      break;
    }
    f.setupMs.push_back(ms(Clock::now() - start));
    ctrl.command("hangup", "");
    // The turn is kept until the call is closed, or 10 s have gone by, so that its hang-up doesn't
    // run into the engine's next set-up.
    ctrl.waitEvent("CALL_CLOSED", 10s);
    std::this_thread::sleep_for(200ms);
  }
  ctrl.command("quit", "");
  baresip.wait(3s);
  return f;
}

void print(const char* name, const Figures& f) {
  // With no calls, median gives -1 and the minimum is set to -1 here, as min_element of an empty
  // range points at nothing that can be read.
  std::printf("%-8s calls %2zu  setup median %7.2f ms  min %7.2f ms  idle CPU %6.1f ms/10 s  RSS %6ld kB\n",
              name, f.setupMs.size(), median(f.setupMs),
              f.setupMs.empty() ? -1.0 : *std::min_element(f.setupMs.begin(), f.setupMs.end()),
              f.idleCpuMsPer10s, f.rssKb);
  if (!f.ackMs.empty()) {
    std::printf("%-8s 200 -> ACK at the far end (two relays included): median %5.2f ms  max %5.2f ms  (%zu calls)\n",
                name, median(f.ackMs), *std::max_element(f.ackMs.begin(), f.ackMs.end()), f.ackMs.size());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // At least one call: an argument that isn't a number reads as 0 and is raised to 1. A negative
  // pause becomes 0.
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const std::chrono::seconds pause(argc > 2 ? std::max(0, std::atoi(argv[2])) : 0);
  // Declared before the servers that use it, so it is destroyed after them.
  TempDir dir;
  Kamailio kamailio(dir.path());
  if (!kamailio.ready()) {
    std::cerr << "kamailio did not start\n";
    return 1;
  }
  const int uasPort = freePort();
  PeerProcess uas({"sipp", "-sn", "uas", "-i", "127.0.0.1", "-p", std::to_string(uasPort), "-mp",
                   std::to_string(freePort()), "-nostdin"},
                  dir.path() / "uas.log");
  std::this_thread::sleep_for(500ms);
  // Both start at once (their idle CPU is measured side by side); their
  // calls alternate.
  Turns turns;
  Figures engine;
  // The thread writes engine through a reference, so it may be read only after the join below.
  std::thread engineSide([&] { engine = benchEngine(kamailio, uasPort, calls, pause, turns); });
  const Figures baresip = benchBaresip(kamailio, uasPort, calls, pause, dir.path(), turns);
  engineSide.join();
  print("engine", engine);
  print("baresip", baresip);
  // Below 1 the engine is faster: medians of 20 ms and 40 ms print 0.50. The ACK figures have no
  // part in this or in the exit code.
  if (!engine.setupMs.empty() && !baresip.setupMs.empty()) {
    std::printf("setup ratio engine/baresip: %.2f\n", median(engine.setupMs) / median(baresip.setupMs));
  }
  return engine.setupMs.empty() || baresip.setupMs.empty() ? 1 : 0;
}
