#pragma once
// The real program (build/bin/softphone) for the tests that start it as a
// user does: the account stored beforehand where it looks, then the program
// in a process of its own on the test's display, its output in a log file.
// Run such tests through with_keyring.sh (the store's key).
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "maker_domain_peers.h"
#include "sip_peers.h"

// Stores `user`'s account at the kamailio of `peers` in the default store
// folder, where the program finds it, through a SIP worker of this process.
// No storage worker is left running: the program has the store to itself.
// False when it was not stored.
bool storeAccountForTheProgram(const MakerDomainPeers& peers, const std::string& user = "alice");

// The program under the desktop language `language` (LANG; LC_ALL, LANGUAGE
// and LC_MESSAGES cleared) with the further `environment` ("NAME=value");
// its standard output and error go to `log`. Stopped at the end.
class RealProgram {
 public:
  explicit RealProgram(const std::filesystem::path& log, const std::string& language = "en_US.UTF-8",
                       const std::vector<std::string>& environment = {});

  pid_t pid() const { return process_.pid(); }
  // Whether it has not ended by itself (a crash ends it too).
  bool running() { return process_.running(); }
  void stop() { process_.stop(); }
  // What it wrote so far.
  std::string output() const;
  // Whether its output holds each of `texts` within `limit`.
  bool waitForOutput(const std::vector<std::string>& texts, std::chrono::milliseconds limit);

 private:
  std::filesystem::path log_;
  PeerProcess process_;
};
