#pragma once
// A worker with its log centre started, its console captured, in a private HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "logging/log_central.h"
#include "logging/log_messages.h"
#include "runtime/ports.h"
#include "runtime/clock.h"
#include "worker_test_util.h"

struct LogWorker {
  std::mutex mutex;
  std::vector<std::string> console;  // short lines only; long ones are counted
  std::atomic<long> consoleCount{0};
  ScopedWorker worker;  // after the console: it ends first

  LogWorker(const char* name, IsolateId id) : worker(name) {
    runOn(*worker, [this] {
      Log::setConsoleSink([this](const std::string& text) {
        consoleCount++;
        if (text.size() > 1000) return;
        std::lock_guard lock(mutex);
        console.push_back(text);
      });
    });
    awaitOn(*worker, [id] { return LogCentral::instance().init(id); });
  }

  template <typename F>
  auto run(F fn) {
    return runOn(*worker, std::move(fn));
  }
  template <typename F>
  auto await(F fn) {
    return awaitOn(*worker, std::move(fn));
  }
  std::vector<std::string> lines(IsolateId id) {
    return run([id] { return LogCentral::instance()[id].lines(); });
  }
  std::vector<std::string> consoleLines() {
    std::lock_guard lock(mutex);
    return console;
  }
  void setFileLogging(std::optional<bool> logToFile, std::optional<bool> logPjToFile = std::nullopt) {
    await([=] { return LogConfig::instance().takeOverGeneralSettings(logToFile, logPjToFile); });
  }
};

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

inline unsigned permissionsOf(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

class VirtualClockScope {
 public:
  VirtualClockScope() : clock(std::make_shared<rt::VirtualClock>()) { rt::Clock::setInstance(clock); }
  ~VirtualClockScope() { rt::Clock::setInstance(std::make_shared<rt::SystemClock>()); }
  std::shared_ptr<rt::VirtualClock> clock;
};

// The port a worker's message loop would own, handing log messages on.
struct LogPort {
  LogWorker& owner;
  std::string name;
  rt::ReceivePort* port = nullptr;
  std::atomic<int> received{0};

  LogPort(LogWorker& w, std::string portName) : owner(w), name(std::move(portName)) {
    port = owner.run([this] {
      return new rt::ReceivePort([this](Json message) {
        received++;
        if (auto map = decodePortMessage(message)) handleLogMessage(*map);
      });
    });
    EXPECT_TRUE(rt::registerPortWithName(port->sendPort(), name));
  }
  ~LogPort() {
    rt::removePortNameMapping(name);
    owner.run([this] { delete port; });
  }
};
