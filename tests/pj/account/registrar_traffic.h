#pragma once
// What a test registrar saw of one user over a stretch of time, for the
// checks that a misbehaving registrar gets no flood: the "seen <method>
// from <user>" lines the test kamailio logs (sip_peers.h), and the CPU
// time this process used meanwhile.
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>

#include "sip_peers.h"

// Requests of `method` from `user` that kamailio logged; for SUBSCRIBE
// only those to `target` when one is given.
inline int seenAtRegistrar(const Kamailio& kamailio, const std::string& method, const std::string& user,
                           const std::string& target = "") {
  std::ifstream log(kamailio.logPath());
  const std::string wanted = "seen " + method + " from " + user;
  int count = 0;
  for (std::string line; std::getline(log, line);) {
    const auto at = line.find(wanted);
    if (at == std::string::npos) continue;
    const std::string rest = line.substr(at + wanted.size());
    if (method == "SUBSCRIBE" ? rest.starts_with(" to " + target) : rest.empty()) ++count;
  }
  return count;
}

// The distinct targets of the SUBSCRIBEs from `user` that kamailio logged.
inline std::set<std::string> subscribedTargets(const Kamailio& kamailio, const std::string& user) {
  std::ifstream log(kamailio.logPath());
  const std::string wanted = "seen SUBSCRIBE from " + user + " to ";
  std::set<std::string> targets;
  for (std::string line; std::getline(log, line);) {
    const auto at = line.find(wanted);
    if (at != std::string::npos) targets.insert(line.substr(at + wanted.size()));
  }
  return targets;
}

// User and system time of every thread of this process.
inline std::chrono::microseconds processCpuTime() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto micros = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// Counts and CPU share between construction and take().
struct RegistrarTraffic {
  RegistrarTraffic(const Kamailio& kamailio, std::string user)
      : kamailio_(kamailio), user_(std::move(user)), registers_(count("REGISTER")),
        subscribes_(count("SUBSCRIBE")), options_(count("OPTIONS")) {}

  struct Figures {
    int registers;
    int subscribes;
    int options;
    double cpuShare;  // of one core
    std::string text() const {
      return std::to_string(registers) + " REGISTER, " + std::to_string(subscribes) + " SUBSCRIBE, " +
             std::to_string(options) + " OPTIONS, CPU " + std::to_string(static_cast<int>(cpuShare * 1000) / 10.0) +
             " %";
    }
  };

  Figures take() const {
    const auto wall = std::chrono::steady_clock::now() - start_;
    const auto cpu = processCpuTime() - cpu_;
    return {count("REGISTER") - registers_, count("SUBSCRIBE") - subscribes_, count("OPTIONS") - options_,
            std::chrono::duration<double>(cpu).count() / std::chrono::duration<double>(wall).count()};
  }

 private:
  int count(const std::string& method) const { return seenAtRegistrar(kamailio_, method, user_); }

  const Kamailio& kamailio_;
  std::string user_;
  int registers_;
  int subscribes_;
  int options_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::microseconds cpu_ = processCpuTime();
};
