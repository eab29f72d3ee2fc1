#pragma once
// Takes a running test kamailio away and brings it back, as an operator
// restarting the registrar does: stopped by the PID in its pid file, then
// started again on the same configuration, address and ports.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "https_test_server.h"
#include "sip_peers.h"

class KamailioRestart {
 public:
  // `dir` is the folder the Kamailio was made in; `port` its SIP port.
  KamailioRestart(std::filesystem::path dir, int port) : dir_(std::move(dir)), port_(port) {}

  // True once the kamailio named by the pid file has closed its port.
  bool stop() {
    pid_t pid = 0;
    std::ifstream(dir_ / "kamailio.pid") >> pid;
    if (process_ && process_->running()) pid = process_->pid();
    if (pid <= 0 || kill(pid, SIGTERM) != 0) return false;
    for (int i = 0; i < 250; ++i) {
      // (The first one stays a zombie of the Kamailio object's process
      // until that one is stopped.)
      if (!nettest::tcpListening(port_)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // its workers let go of UDP too
        return true;
      }
      if (process_) process_->running();  // reaps the restarted one
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // True once it listens again.
  bool start() {
    process_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"kamailio", "-f", (dir_ / "kamailio.cfg").string(), "-DD", "-E", "-m", "32", "-M",
                                 "4", "-Y", dir_.string(), "-P", (dir_ / "kamailio.pid").string(), "-w",
                                 dir_.string()},
        dir_ / "kamailio-restarted.log");
    for (int i = 0; i < 250; ++i) {
      if (nettest::tcpListening(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  std::filesystem::path dir_;
  int port_;
  std::unique_ptr<PeerProcess> process_;  // the kamailio started here
};
