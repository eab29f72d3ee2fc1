// The engine's resident memory over many senders: texts and typing notices,
// each from a sender of its own, as a registrar relays them over the
// phone's connection (a stand-in registrar on 127.0.0.1). A typing notice
// asks to stay active for 24.8 days, the longest the stack could count.
// What the engine keeps per sender is bounded in count and time, so the
// figure stays flat however many senders come.
//
//   build/bin/wrapper_sender_memory_bench [senders [text|typing]]      (SOFTPHONE_BINARY_DIR=build)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "sender_rounds.h"
#include "stand_in_registrar.h"
#include "temp_home.h"
#include "wrapper_driver.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long rssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int senders = argc > 1 ? std::atoi(argv[1]) : 100000;
  const std::string only = argc > 2 ? argv[2] : "";
  const int kStep = std::min(10000, senders);
  TempHome home;
  const char* dir = std::getenv("SOFTPHONE_BINARY_DIR");
  WrapperDriver driver(std::string(dir ? dir : ".") + "/bin/libpjsua-wrapper.so");
  if (!driver.loaded() || driver.init() != 0) {
    std::cerr << "library not loaded or stack not started\n";
    return 1;
  }
  StandInRegistrar registrar;
  driver.send({{"what", "register"},
               {"regUri", "sip:bench@127.0.0.1:" + std::to_string(registrar.port()) + ";transport=TCP"},
               {"id", "sip:bench@127.0.0.1"}, {"username", "bench"}, {"password", "bench"},
               {"codecs", {{"PCMU", 150}}}});
  if (!driver.waitFor("onRegState", [](const Json& e) { return e["code"] == 200; })) {
    std::cerr << "no registration\n";
    return 1;
  }
  std::printf("%-8s %10s %12s %12s %10s\n", "kind", "senders", "resident MB", "KB/sender", "senders/s");
  for (const bool typing : {false, true}) {
    if (!only.empty() && only != (typing ? "typing" : "text")) continue;
    wrapper_test::SenderRounds rounds(registrar, driver, "sip:bench@127.0.0.1");
    const long startKb = rssKb();
    const auto start = Clock::now();
    for (int done = 0; done < senders; done += kStep) {
      const bool answered = typing ? rounds.typing(kStep, 2147483) : rounds.texts(kStep);
      if (!answered) {
        std::cerr << "a request went unanswered after " << rounds.sent() << " senders\n";
        return 1;
      }
      const long kb = rssKb();
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      std::printf("%-8s %10d %12.1f %12.2f %10.0f\n", typing ? "typing" : "text", rounds.sent(), kb / 1024.0,
                  static_cast<double>(kb - startKb) / rounds.sent(), rounds.sent() / seconds);
      std::fflush(stdout);
    }
  }
  driver.send({{"what", "destroy"}});
  return 0;
}
