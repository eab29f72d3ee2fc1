#include "sip_peers.h"

#include "free_port.h"
#include "https_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {
bool loopbackV6Bindable(int port) {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  addr.sin6_port = htons(static_cast<uint16_t>(port));
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Whether a socket of the machine is bound to `port` (UDP) or listens on it
// (TCP), read from the kernel's tables: a probe bind of our own could take
// the port from under the peer that is about to bind it.
bool portTaken(int port, bool tcp) {
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  for (const char* table : tcp ? std::initializer_list<const char*>{"/proc/net/tcp", "/proc/net/tcp6"}
                               : std::initializer_list<const char*>{"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (!local.ends_with(wanted)) continue;
      if (!tcp || state == "0A") return true;  // 0A: listening
    }
  }
  return false;
}

}  // namespace

int freePort() { return testsupport::pickFreePort(); }

PeerProcess::PeerProcess(std::vector<std::string> argv, const fs::path& logFile) {
  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    const int out = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (pid_ > 0) setpgid(pid_, pid_);
}

PeerProcess::~PeerProcess() { stop(); }

int PeerProcess::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return status_;
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop();
  return -1;
}

bool PeerProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
  pid_ = -1;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return false;
}

void PeerProcess::stop() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(-pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

Kamailio::Kamailio(const fs::path& dir, const std::vector<TlsServerCert>& tls, int advertisedTcpPort)
    : port_(freePort()), messagePort_(freePort()), featurePort_(freePort()), log_(dir / "kamailio.log") {
  const fs::path cfg = dir / "kamailio.cfg";
  std::ofstream out(cfg);
  out << "#!KAMAILIO\n"
      << "debug=2\nlog_stderror=yes\nchildren=2\ntcp_children=2\ndns=no\nrev_dns=no\n"
      // Messages up to the engine's 512 KiB body over TCP (16 KiB by default).
      << "tcp_rd_buf_size=1048576\n"
      << "auto_aliases=no\nalias=\"127.0.0.1:" << port_ << "\"\n"
      << "listen=udp:127.0.0.1:" << port_ << "\nlisten=tcp:127.0.0.1:" << port_
      << (advertisedTcpPort != 0 ? " advertise 127.0.0.1:" + std::to_string(advertisedTcpPort) : std::string()) << "\n"
      << "server_header=\"Server: " << kServer << "\"\n"
      << "mpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n";
  if (!tls.empty()) {
    // One server profile per listener, each with its own certificate; the
    // client's certificate is not asked for.
    const fs::path tlsCfg = dir / "tls.cfg";
    std::ofstream profiles(tlsCfg);
    // kamailio wants a default profile too; it is never used.
    profiles << "[server:default]\ncertificate = " << tls.front().cert.string()
             << "\nprivate_key = " << tls.front().key.string() << "\n\n";
    for (const TlsServerCert& server : tls) {
      const int tlsPort = freePort();
      tlsPorts_.push_back(tlsPort);
      // The tests name the server "localhost", which a resolver may turn
      // into ::1 first: the listener is on both loopback addresses.
      std::vector<std::string> hosts = {"127.0.0.1"};
      if (loopbackV6Bindable(tlsPort)) hosts.push_back("[::1]");
      for (const std::string& host : hosts) {
        out << "listen=tls:" << host << ":" << tlsPort << "\n";
        profiles << "[server:" << host << ":" << tlsPort << "]\nmethod = TLSv1.2+\n"
                 << "verify_certificate = no\nrequire_certificate = no\n"
                 << "certificate = " << server.cert.string() << "\nprivate_key = " << server.key.string()
                 << "\n\n";
      }
    }
    profiles << "[client:default]\nverify_certificate = no\nrequire_certificate = no\n";
    out << "enable_tls=yes\nloadmodule \"tls.so\"\nmodparam(\"tls\", \"config\", \"" << tlsCfg.string() << "\")\n";
  }
  out
      << "loadmodule \"tm.so\"\nloadmodule \"sl.so\"\nloadmodule \"pv.so\"\nloadmodule \"rr.so\"\n"
      << "loadmodule \"maxfwd.so\"\nloadmodule \"textops.so\"\nloadmodule \"siputils.so\"\n"
      << "loadmodule \"usrloc.so\"\nloadmodule \"registrar.so\"\nloadmodule \"auth.so\"\n"
      << "loadmodule \"xlog.so\"\n"
      << "modparam(\"usrloc\", \"db_mode\", 0)\n"
      << "request_route {\n"
      << "  if (!mf_process_maxfwd_header(\"10\")) { sl_send_reply(\"483\", \"Too Many Hops\"); exit; }\n"
      // SUBSCRIBEs of users "optno…", "rlsclose…" and "nonotify…" are
      // logged too, with their target, and their OPTIONS and PUBLISHes.
      << "  if (is_method(\"SUBSCRIBE\") && $fU =~ \"^(optno|rlsclose|nonotify)\") {\n"
      << "    xlog(\"L_NOTICE\", \"seen SUBSCRIBE from $fU to $rU\\n\");\n"
      << "  }\n"
      << "  if (is_method(\"OPTIONS|PUBLISH\") && $fU =~ \"^(rlsclose|nonotify)\") { xlog(\"L_NOTICE\", \"seen $rm from $fU\\n\"); }\n"
      // A registrar that takes every SUBSCRIBE of the users "nonotify…",
      // new or in its dialog, and never sends a NOTIFY.
      << "  if (is_method(\"SUBSCRIBE\") && $fU =~ \"^nonotify\") {\n"
      << "    append_to_reply(\"Expires: $hdr(Expires)\\r\\nContact: <sip:subscriptions@127.0.0.1:" << port_
      << ";transport=tcp>\\r\\n\");\n"
      << "    sl_send_reply(\"200\", \"OK\"); exit;\n"
      << "  }\n"
      << "  if (has_totag()) { loose_route(); if (is_method(\"ACK\")) { forward(); } else { t_relay(); } exit; }\n"
      << "  if (is_method(\"ACK\")) { if (t_check_trans()) { t_relay(); } exit; }\n"
      << "  if (is_method(\"REGISTER\")) {\n"
      << "    if ($fU == \"blocked\") { sl_send_reply(\"403\", \"Forbidden\"); exit; }\n"
      << "    if (!pv_www_authenticate(\"$td\", \"" << kPassword << "\", \"0\")) {\n"
      << "      www_challenge(\"$td\", \"0\"); exit;\n"
      << "    }\n"
      // Each accepted REGISTER of a user "optno…" is logged (tests count them).
      << "    if ($fU =~ \"^(optno|rlsclose|nonotify|regclose)\") { xlog(\"L_NOTICE\", \"seen REGISTER from $fU\\n\"); }\n"
      // The users "regclose…" meet a registrar that closes the connection
      // after each answer to a REGISTER.
      << "    save(\"location\"); if ($fU =~ \"^regclose\") { return(-1); } exit;\n"
      << "  }\n"
      // The resume NOTIFY of a push wake-up to this registrar's own
      // "notify" user: challenged like a PBX does, then refused when the
      // resume code ends in "::gone" (the call it names is over), else
      // taken; the answer names the code it saw.
      << "  if (is_method(\"NOTIFY\") && $rU == \"notify\" && $rp == " << port_ << ") {\n"
      << "    if (!pv_proxy_authenticate(\"$fd\", \"" << kPassword << "\", \"0\")) {\n"
      << "      proxy_challenge(\"$fd\", \"0\"); exit;\n"
      << "    }\n"
      << "    append_to_reply(\"X-Resume-Seen: $hdr(X-Resume)\\r\\n\");\n"
      << "    if ($hdr(X-Resume) =~ \"::gone$\") { sl_send_reply(\"404\", \"Resume Code Unknown\"); exit; }\n"
      << "    sl_send_reply(\"200\", \"OK\"); exit;\n"
      << "  }\n"
      // A PBX that cannot resolve the senders "refused-notices…": it
      // refuses the texts the phone sends them (delivery notices) with 478
      // and, its script failing, closes the connection they came on.
      << "  if (is_method(\"MESSAGE\") && $rU =~ \"^refused-notices\") {\n"
      << "    sl_send_reply(\"478\", \"Unresolvable Destination\"); return(-1);\n"
      << "  }\n"
      << "  if ($rU =~ \"^alice\") {\n"
      << "    if (!lookup(\"location\")) { sl_send_reply(\"404\", \"Not Found\"); exit; }\n"
      << "  }\n"
      << "  if (is_method(\"SUBSCRIBE\") && $rU == \"unavailable\") {\n"
      << "    append_to_reply(\"Retry-After: 30\\r\\n\"); sl_send_reply(\"503\", \"Service Unavailable\"); exit;\n"
      << "  }\n"
      // An initial request goes where its Request-URI points, as with a PBX
      // that drops the Route headers of a request it did not route before:
      // a target's port and transport count only in the Request-URI.
      << "  remove_hf(\"Route\");\n"
      // The resource-list server's OPTIONS are answered here. The users
      // "optno404…", "optno478…" and "optno503…" are refused with that
      // code, as by a PBX without a resource-list server ("optnoclose…"
      // with 478 and the connection closed); the users "rls…" are told
      // that it takes list subscriptions.
      << "  if (is_method(\"OPTIONS\") && $rU == \"rls\" && $fU =~ \"^optno\") {\n"
      << "    xlog(\"L_NOTICE\", \"seen OPTIONS from $fU\\n\");\n"
      << "    if ($fU =~ \"^optno404\") { sl_send_reply(\"404\", \"Not Found\"); exit; }\n"
      << "    if ($fU =~ \"^optno478\") { sl_send_reply(\"478\", \"Unresolvable Destination\"); exit; }\n"
      << "    if ($fU =~ \"^optnoclose\") { sl_send_reply(\"478\", \"Unresolvable Destination\"); return(-1); }\n"
      << "    sl_send_reply(\"503\", \"Service Unavailable\"); exit;\n"
      << "  }\n"
      << "  if (is_method(\"OPTIONS\") && $rU == \"rls\") {\n"
      << "    if ($fU =~ \"^rls\") { append_to_reply(\"Supported: replaces, recipient-list-subscribe\\r\\n\"); }\n"
      << "    append_to_reply(\"X-Rls-Server: test\\r\\n\"); sl_send_reply(\"200\", \"OK\"); exit;\n"
      << "  }\n"
      // "7" and a port: a test's sipp on that port answers.
      << "  if ($rU =~ \"^7[0-9]{4,5}$\") { $du = \"sip:127.0.0.1:\" + $(rU{s.substr,1,0}); }\n"
      // The same in the international form the application stores a
      // caller's number in (a call back from the call log).
      << "  if ($rU =~ \"^[+]497[0-9]{4,5}$\") { $du = \"sip:127.0.0.1:\" + $(rU{s.substr,4,0}); }\n"
      << "  if ($rU == \"msg\") { $du = \"sip:127.0.0.1:" << messagePort_ << "\"; }\n"
      << "  if ($rU =~ \"^([*#]|%23)\") { $du = \"sip:127.0.0.1:" << messagePort_ << "\"; }\n"
      // Subscriptions to feature codes (the PBX's feature states) have a
      // port of their own, so that a test's message peer never sees them.
      << "  if (is_method(\"SUBSCRIBE\") && $rU =~ \"^([*#]|%23)\") { $du = \"sip:127.0.0.1:" << featurePort_
      << "\"; }\n"
      // Calls of the users "norr…" are not record-routed: their in-dialog
      // requests go between the ends straight.
      << "  if (is_method(\"INVITE\") && !($fU =~ \"^norr\")) { record_route(); }\n"
      // A target that cannot be reached is answered by tm (478, 408, ...);
      // the script then ends normally, since a failed script makes kamailio
      // close the sender's TCP connection, which no PBX does for a refusal.
      // The users "rlsclose…" meet a registrar that does: a SUBSCRIBE of
      // theirs that cannot be relayed (their resource list, 478) ends the
      // script and closes the connection.
      << "  if (!t_relay()) { if ($fU =~ \"^rlsclose\") { return(-1); } exit; }\n"
      << "}\n";
  out.close();
  process_ = std::make_unique<PeerProcess>(
      std::vector<std::string>{"kamailio", "-f", cfg.string(), "-DD", "-E", "-m", "32", "-M", "4",
                               "-Y", dir.string(), "-P", (dir / "kamailio.pid").string(), "-w",
                               dir.string()},
      log_);
  for (int i = 0; i < 150 && !ready_; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ready_ = nettest::tcpListening(port_);
    for (int tlsPort : tlsPorts_) ready_ = ready_ && nettest::tcpListening(tlsPort);
  }
}

std::unique_ptr<PeerProcess> startSipp(const fs::path& dir, const std::string& name,
                                       const std::string& scenario, int port,
                                       const std::string& remote,
                                       const std::vector<std::string>& extraArgs) {
  const fs::path file = dir / (name + ".xml");
  std::ofstream(file) << scenario;
  // sipp's own end is a backstop, far beyond any test's waits (which bound
  // the stalls): a call of a test on a loaded two-core machine lasted 28 s
  // against the 20 s it once had, and sipp left before the hang-up.
  std::vector<std::string> argv = {"sipp", "-sf", file.string(), "-i", "127.0.0.1",
                                   "-p", std::to_string(port), "-mp", std::to_string(testsupport::pickFreePort(4)),
                                   "-m", "1", "-nostdin", "-timeout", "300s", "-timeout_error",
                                   "-trace_err", "-error_file", (dir / (name + ".err")).string()};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  if (!remote.empty()) argv.push_back(remote);
  // "-t t1" / "-t tn": sipp listens on TCP.
  const auto transport = std::find(extraArgs.begin(), extraArgs.end(), "-t");
  const bool tcp = transport != extraArgs.end() && std::next(transport) != extraArgs.end() &&
                   std::next(transport)->starts_with("t");
  auto sipp = std::make_unique<PeerProcess>(argv, dir / (name + ".log"));
  // Ready once its SIP port is bound: on a loaded machine that can take
  // longer than any fixed pause.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!portTaken(port, tcp) && sipp->running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return sipp;
}

RtpSink::RtpSink() {
  fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    static const char kEvents[] = "0123456789*#ABCD";
    unsigned char packet[1500];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = recv(fd_, packet, sizeof packet, 0);
      if (n > 0) ++packets_;
      // A telephone-event packet: dynamic payload type, 4-byte payload
      // (audio packets are far larger).
      if (n != 16 || (packet[0] >> 6) != 2 || (packet[1] & 0x7f) < 96) continue;
      const int timestamp = (packet[4] << 24) | (packet[5] << 16) | (packet[6] << 8) | packet[7];
      const int event = packet[12];
      std::lock_guard lock(mutex_);
      if (timestamp != lastTimestamp_ && event < 16) {
        lastTimestamp_ = timestamp;
        digits_ += kEvents[event];
      }
    }
  });
}

RtpSink::~RtpSink() {
  stop_ = true;
  thread_.join();
  close(fd_);
}

std::string RtpSink::digits() {
  std::lock_guard lock(mutex_);
  return digits_;
}
