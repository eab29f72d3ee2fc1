#pragma once
// What the benchmarks of call set-up share: the median, milliseconds, and
// the engine's own dial loop (dial, wait for confirmed, hang up).
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "wrapper_driver.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Dials `target` `calls` times through the engine's functions alone; the
// set-up times (dial -> confirmed) in ms. Stops at the first failed call.
inline std::vector<double> engineCallSetups(WrapperDriver& driver, int accId, const std::string& target, int calls) {
  using namespace std::chrono_literals;
  std::vector<double> setup;
  for (int i = 0; i < calls; ++i) {
    driver.skipPending();
    const auto start = Clock::now();
    driver.send({{"what", "newCall"}, {"target", target}, {"hidden", false}, {"accId", accId},
                 {"headers", Json::object()}});
    const auto call = driver.waitFor("callAdded");
    if (!call || (*call)["status"] != 0) break;
    const int callId = (*call)["callId"];
    if (!driver.waitFor("onCallState", [callId](const Json& e) { return e["callId"] == callId && e["state"] == 5; })) break;
    setup.push_back(ms(Clock::now() - start));
    driver.send({{"what", "hangupCall"}, {"callId", callId}, {"code", 0}});
    driver.waitFor("onCallState", [callId](const Json& e) { return e["callId"] == callId && e["state"] == 6; });
    std::this_thread::sleep_for(200ms);
  }
  return setup;
}

}  // namespace bench
