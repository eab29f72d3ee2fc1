// Registrations the registrar does not answer, and a registrar that goes
// away: the engine reports what happened on the wire, a timeout as 408 and
// a lost connection so that the account retries soon.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "engine_fixture.h"
#include "free_port.h"
#include "listening_sockets.h"
#include "kamailio_restart.h"
#include "raw_sip.h"

namespace {

using namespace wrapper_test;
using namespace std::chrono_literals;

// A TCP registrar that takes connections and what comes on them, and never
// answers; the connections stay open.
class SilentTcpRegistrar {
 public:
  SilentTcpRegistrar() : port_(testsupport::pickFreePort()) {
    listener_ = testsupport::listenOnLoopback(port_);
    ready_ = listener_ >= 0;
    thread_ = std::thread([this] {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      char buffer[4096];
      while (!stop_) {
        if (poll(fds.data(), fds.size(), 50) <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
          if (!(fds[i].revents & POLLIN)) continue;
          if (i == 0) {
            const int fd = accept(listener_, nullptr, nullptr);
            if (fd >= 0) fds.push_back({fd, POLLIN, 0});
          } else if (recv(fds[i].fd, buffer, sizeof buffer, 0) > 0) {
            received_ = true;
          }
        }
      }
      for (std::size_t i = 1; i < fds.size(); ++i) close(fds[i].fd);
    });
  }
  ~SilentTcpRegistrar() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }
  bool ready() const { return ready_; }
  bool received() const { return received_; }

 private:
  int port_;
  int listener_ = -1;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> received_{false};
  std::thread thread_;
};

class WrapperRegistrationTest : public WrapperEngineTest {
 protected:
  int addAccount(const std::string& user, const std::string& uri) {
    Json request = registerRequest(user, Kamailio::kPassword);
    request["regUri"] = uri;
    driver_->send(request);
    auto added = driver_->waitFor("accountAdded");
    EXPECT_TRUE(added);
    EXPECT_EQ((*added)["status"], 0);
    return added ? (*added)["accId"].get<int>() : -1;
  }

  std::optional<Json> failureOf(int accId, std::chrono::milliseconds timeout) {
    return driver_->waitFor("onRegState", [accId](const Json& e) {
      return e["accId"] == accId && e["code"] != 200;
    }, timeout);
  }
};

// A REGISTER swallowed over UDP, and one over a TCP connection that stays
// open: no answer within the transaction's time is a timeout.
TEST_F(WrapperRegistrationTest, ARegisterWithoutAnswerIsReportedAsATimeout) {
  RawSipSocket udpRegistrar(RawSipSocket::Transport::Udp, 9);  // bound to a free port, never answers
  ASSERT_TRUE(udpRegistrar.connected());
  SilentTcpRegistrar tcpRegistrar;
  ASSERT_TRUE(tcpRegistrar.ready());
  const auto start = std::chrono::steady_clock::now();
  struct Case {
    const char* name;
    int accId;
  };
  const Case cases[] = {
      {"udp", addAccount("alice91", "sip:alice91@127.0.0.1:" + std::to_string(udpRegistrar.localPort()))},
      {"tcp", addAccount("alice92", "sip:alice92@127.0.0.1:" + std::to_string(tcpRegistrar.port()) + ";transport=TCP")}};
  ASSERT_TRUE(udpRegistrar.receiveStarting("REGISTER", 5s)) << "no REGISTER over UDP";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto failed = failureOf(c.accId, 50s);
    ASSERT_TRUE(failed) << "no outcome of the unanswered REGISTER";
    EXPECT_GE(std::chrono::steady_clock::now() - start, 25s) << failed->dump();
    EXPECT_EQ((*failed)["code"], 408) << failed->dump();
    EXPECT_EQ((*failed)["reason"], "Request Timeout") << failed->dump();
    EXPECT_EQ((*failed)["connectionLost"], false) << failed->dump();
    EXPECT_EQ((*failed)["noConnection"], false) << failed->dump();
  }
  EXPECT_TRUE(tcpRegistrar.received()) << "no REGISTER over TCP";
}

// The registrar is stopped by its PID while the account is registered over
// TCP: the lost connection is reported as such ("connectionLost", which the
// account retries soon on), an attempt while it is away finds no
// connection ("noConnection"), and the next REGISTER after its return is
// taken.
TEST_F(WrapperRegistrationTest, ALostRegistrarConnectionIsReportedAsReset) {
  TempDir dir;
  Kamailio registrar(dir.path());
  ASSERT_TRUE(registrar.ready());
  KamailioRestart restart(dir.path(), registrar.port());
  const int accId = addAccount("alice93", "sip:alice93@127.0.0.1:" + std::to_string(registrar.port()) + ";transport=TCP");
  ASSERT_TRUE(driver_->waitFor("onRegState", [accId](const Json& e) { return e["accId"] == accId && e["code"] == 200; }))
      << "not registered";
  ASSERT_TRUE(restart.stop()) << "kamailio did not stop";
  auto lost = failureOf(accId, 10s);
  ASSERT_TRUE(lost) << "the lost connection was not reported";
  EXPECT_EQ((*lost)["code"], 503) << lost->dump();
  EXPECT_NE((*lost)["reason"].get<std::string>().find("connection reset by peer"), std::string::npos) << lost->dump();
  EXPECT_EQ((*lost)["connectionLost"], true) << lost->dump();
  EXPECT_EQ((*lost)["noConnection"], false) << lost->dump();
  driver_->send({{"what", "reregister"}, {"accId", accId}});
  auto away = failureOf(accId, 10s);
  ASSERT_TRUE(away) << "the attempt while the registrar is away was not reported";
  EXPECT_EQ((*away)["code"], 503) << away->dump();
  EXPECT_EQ((*away)["connectionLost"], false) << away->dump();
  EXPECT_EQ((*away)["noConnection"], true) << away->dump();
  ASSERT_TRUE(restart.start()) << "kamailio did not start again";
  driver_->send({{"what", "reregister"}, {"accId", accId}});
  EXPECT_TRUE(driver_->waitFor("onRegState", [accId](const Json& e) { return e["accId"] == accId && e["code"] == 200; }))
      << "not registered again";
}

// Only a registrar that closes the connection right after its 200 to a
// REGISTER, again and again, is held back ("connectionDropped"). One that
// closes it after refusing a SUBSCRIBE it cannot relay (478, as kamailio
// does when its script ends on a failed relay) is not: the account stays
// registered, on a new connection each time. (The third such close within
// 10 s of a registration reported "connection closed after each
// registration", and the account went to "failure" without any attacker.)
// The engine resolves the registrar's name (also the list's host, so the
// SUBSCRIBE takes the registration's connection) through a hosts file of its
// own; the registrar cannot, and so cannot relay the SUBSCRIBE.
class ClosingRegistrarTest : public WrapperRegistrationTest {
 protected:
  static constexpr const char* kUnrelayable = "unrelayable.softphone.test";

  void SetUp() override {
    const auto hosts = peersDir_->path() / "hosts";
    std::ofstream(hosts) << "127.0.0.1 " << kUnrelayable << "\n";
    setenv("SOFTPHONE_SIP_HOSTS_FILE", hosts.c_str(), 1);
    WrapperRegistrationTest::SetUp();
  }
  void TearDown() override {
    WrapperRegistrationTest::TearDown();
    unsetenv("SOFTPHONE_SIP_HOSTS_FILE");
  }

  // REGISTERs of the user the registrar took so far.
  int registersSeen(const std::string& user) {
    std::ifstream log(kamailio_->logPath());
    std::string line;
    int seen = 0;
    while (std::getline(log, line)) seen += line.find("seen REGISTER from " + user) != std::string::npos;
    return seen;
  }
};

TEST_F(ClosingRegistrarTest, OnlyClosesRightAfterARegistrationHoldTheAccountBack) {
  const std::string user = "rlsclose-alice";
  const std::string registrar = std::string(kUnrelayable) + ":" + std::to_string(kamailio_->port());
  const int refused = addAccount(user, "sip:" + user + "@" + registrar + ";transport=TCP");
  ASSERT_TRUE(driver_->waitFor("onRegState", [refused](const Json& e) { return e["accId"] == refused && e["code"] == 200; }))
      << "not registered";
  const std::string list = "sip:list@" + registrar + ";transport=tcp";
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int before = registersSeen(user);
    driver_->send({{"what", "subscribe"}, {"accId", refused}, {"target", list}, {"type", "presence"},
                   {"identifier", "list" + std::to_string(round)}, {"expires", 600}});
    // The registrar refuses it, closes the connection, and the stack
    // registers again on a new one.
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (registersSeen(user) == before && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    ASSERT_GT(registersSeen(user), before) << "the connection was not closed after the refusal";
    std::this_thread::sleep_for(300ms);
  }
  driver_->drain();
  for (std::size_t i = firstEvent_; i < driver_->events().size(); ++i) {
    const Json& e = driver_->events()[i];
    EXPECT_FALSE(e["what"] == "onRegState" && e["code"] != 200) << "the registration failed: " << e.dump();
  }
  driver_->send({{"what", "deleteAccount"}, {"accId", refused}});
  ASSERT_TRUE(driver_->waitFor("accountDeleted"));

  // kamailio closes the connection of the users "regclose…" after each
  // answer to a REGISTER: the third close in a row stops the stack's
  // registering again at once.
  const int dropped = addAccount("regclose-alice", regUri("regclose-alice"));
  auto held = driver_->waitFor("onRegState", [dropped](const Json& e) {
    return e["accId"] == dropped && e.value("connectionDropped", false);
  }, 20s);
  ASSERT_TRUE(held) << "a registrar closing after each registration was not held back";
  EXPECT_EQ((*held)["reason"], "io error: connection closed after each registration");
}

}  // namespace
