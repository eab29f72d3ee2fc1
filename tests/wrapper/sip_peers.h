#pragma once
// Real SIP peers on 127.0.0.1 for the engine tests: kamailio as registrar
// and proxy, sipp as user agent, and a UDP socket that plays the RTP end.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

int freePort();  // free on UDP and TCP alike

// A child process in its own process group, stopped with its group.
class PeerProcess {
 public:
  PeerProcess(std::vector<std::string> argv, const std::filesystem::path& logFile);
  ~PeerProcess();
  // Exit code, or -1 when it did not end in time (then it is killed).
  int wait(std::chrono::milliseconds timeout);
  // Whether it has not ended by itself (a crash ends it too).
  bool running();
  void stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// A certificate and its key, PEM files.
struct TlsServerCert {
  std::filesystem::path cert;
  std::filesystem::path key;
};

class Kamailio {
 public:
  // Digest password of every user; "blocked" is refused with 403.
  static constexpr const char* kPassword = "secret";
  static constexpr const char* kServer = "Tovrandel Bastrion 2.6.1";
  // Each entry of `tls` adds a TLS listener on 127.0.0.1 that presents
  // that certificate; tlsPort(i) is its port. With `advertisedTcpPort`, its
  // TCP listener names that port in what it writes (its Via, as behind NAT:
  // "advertise"), where nothing listens.
  explicit Kamailio(const std::filesystem::path& dir, const std::vector<TlsServerCert>& tls = {},
                    int advertisedTcpPort = 0);
  int port() const { return port_; }
  int tlsPort(std::size_t i) const { return tlsPorts_.at(i); }
  bool ready() const { return ready_; }
  // Kamailio's own log (its messages and the test's xlog lines).
  const std::filesystem::path& logPath() const { return log_; }
  // SUBSCRIBE to the user "unavailable" is answered here with 503 and
  // Retry-After 30 (a proxy may not pass a 503 on).
  // liblinphone drops the port of a chat peer, so the proxy routes the user
  // "msg" to this fixed port, where a test's sipp listens. Dialled feature
  // codes (users starting with "*" or "#") go there too.
  int messagePort() const { return messagePort_; }
  // SUBSCRIBEs to feature codes go to this fixed port instead (a test's
  // notifier of the PBX's feature states).
  int featurePort() const { return featurePort_; }
  // The user "7" + a port (also as "+497" + port) is routed to 127.0.0.1 at
  // that port (a test's sipp). Any other initial request goes to its
  // Request-URI; Route headers are dropped. INVITEs are record-routed,
  // except those from users "norr…" (their in-dialog requests, a BYE, go
  // straight to the other end's Contact).
  // OPTIONS to the user "rls" are answered here with 200 and the header
  // "X-Rls-Server: test"; to users whose name begins with "rls" its
  // Supported header names recipient-list-subscribe.
  // OPTIONS to "rls" from the users "optno404…", "optno478…" and
  // "optno503…" are refused with that code ("optnoclose…": 478, and the
  // connection is closed); those OPTIONS and the accepted
  // REGISTERs of users "optno…" are logged as "seen <method> from <user>"
  // in logPath(), their SUBSCRIBEs as "seen SUBSCRIBE from <user> to <user>".
  // A request that cannot be relayed is answered by tm (478 for a host it
  // cannot resolve) and its TCP connection stays open, as at a PBX; for the
  // users "rlsclose…" (whose resource list cannot be relayed) it is closed
  // then, as at a PBX whose script ends on a failed relay; for the users
  // "regclose…" after each answer to a REGISTER. SUBSCRIBEs of the
  // users "nonotify…" are answered 200 and never get a NOTIFY. The
  // REGISTERs, OPTIONS and SUBSCRIBEs of both are logged like those of
  // "optno…".
  // MESSAGE to users "refused-notices…" (the phone's delivery notices to
  // such a sender) is refused with 478 and its script fails, which closes
  // the TCP connection it came on, as at the PBX that showed the fault.
  // NOTIFY to its own user "notify" (at its port) is challenged (407),
  // then answered here: 404 "Resume Code Unknown" when X-Resume ends in
  // "::gone", else 200; either answer carries "X-Resume-Seen" with the code.

 private:
  int port_;
  int messagePort_;
  int featurePort_;
  std::vector<int> tlsPorts_;
  bool ready_ = false;
  std::filesystem::path log_;
  std::unique_ptr<PeerProcess> process_;
};

// Runs one sipp scenario given as XML text.
std::unique_ptr<PeerProcess> startSipp(const std::filesystem::path& dir, const std::string& name,
                                       const std::string& scenario, int port,
                                       const std::string& remote = "",
                                       const std::vector<std::string>& extraArgs = {});

// Receives RTP and collects the RFC 4733 events it sees.
class RtpSink {
 public:
  RtpSink();
  ~RtpSink();
  int port() const { return port_; }
  std::string digits();  // one character per distinct event seen, in order
  int packets() const { return packets_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> packets_{0};
  std::mutex mutex_;
  std::string digits_;
  int lastTimestamp_ = -1;
  std::thread thread_;
};
