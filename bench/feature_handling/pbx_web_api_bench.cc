// What a PBX answer of wide JSON objects costs the web API client, from the
// request to the answer handed to its caller, against the tests' HTTPS
// server on 127.0.0.1: 339 objects of 10,000 keys (31 MiB), refused while
// counted, and 99 of them (9 MiB), read whole. The test of these answers
// (pbx_web_api_test, WideAnswers...) checks the outcome and only a stall;
// the time is measured here. Prints the times of three rounds; exit code 1
// when an outcome is not the expected one.
//
//   feature_handling_pbx_web_api_bench
//
// On the shared 8-core machine (library -O2, load average 11 from other
// builds), best of three: refused 31 MiB in 1.0 s, taken 9 MiB in 1.1 s;
// the test of these answers once failed a loaded machine's clean clone at
// its 10 s bound.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <optional>

#include "config/identity.h"
#include "feature_handling/pbx_web_api.h"
#include "https_test_server.h"
#include "logging/logger.h"
#include "memory_config_box.h"
#include "temp_home.h"
#include "wide_json.h"
#include "worker_test_util.h"

namespace {

using Clock = std::chrono::steady_clock;
using feature_handling::PbxAnswer;
using feature_handling::PbxWebApi;

Json jsonRoute(const std::string& body) {
  return Json{{"status", 200}, {"headers", Json::array({Json::array({"Content-Type", "application/json"})})},
              {"body", body}};
}

// The answer of one read and the seconds it took; none when it did not end
// within two minutes.
template <class Read>
std::optional<std::pair<PbxAnswer, double>> timed(const std::shared_ptr<rt::Worker>& worker, Read read) {
  const auto start = Clock::now();
  auto future = startOn(worker, read);
  if (future.wait_for(std::chrono::minutes(2)) != std::future_status::ready) return std::nullopt;
  return std::pair{future.get(), std::chrono::duration<double>(Clock::now() - start).count()};
}

}  // namespace

int main() {
  TempHome home;
  TempDir work;
  nettest::TestPki pki;
  nettest::trustAsMakerRoot(pki.maker.certPath());
  auto store = std::make_shared<MemoryConfigStore>();
  auto worker = rt::Worker::spawn("main");
  runOn(worker, [] { logging::setWorkerLevel(logging::Level::SEVERE); });
  installMemoryConfig(worker, store);
  bool ok = true;
  {
    nettest::HttpsTestServer server(pki.good,
                                    Json{{"/app_relais_list", jsonRoute(wideObjects(339, 10000))},
                                         {"/app_konfig_get", jsonRoute(wideObjects(99, 10000))}},
                                    work.path());
    Identity identity;
    identity.domain = "localhost:" + std::to_string(server.port());
    identity.username = "201";
    identity.password = "pw";
    store->put("identity", identity);
    awaitOn(worker, [] { return PbxWebApi::instance().started(); });
    double refusedBest = 1e9, takenBest = 1e9;
    for (int round = 1; round <= 3; round++) {
      auto refused = timed(worker, [] { return PbxWebApi::instance().getRelaisList(); });
      auto taken = timed(worker, [] { return PbxWebApi::instance().getSysConfigs(); });
      const Json* list = taken ? feature_handling::answerJson(taken->first) : nullptr;
      const bool refusedOk = refused && feature_handling::answerIsNone(refused->first);
      const bool takenOk = list && list->size() == 99;
      std::printf("round %d: 339 x 10,000 keys (31 MiB) %s in %.2f s, 99 x 10,000 keys (9 MiB) %s in %.2f s\n", round,
                  refusedOk ? "refused" : "NOT REFUSED", refused ? refused->second : -1.0,
                  takenOk ? "taken" : "NOT TAKEN", taken ? taken->second : -1.0);
      ok &= refusedOk && takenOk;
      if (refused) refusedBest = std::min(refusedBest, refused->second);
      if (taken) takenBest = std::min(takenBest, taken->second);
    }
    std::printf("best: refused in %.2f s, taken in %.2f s\n", refusedBest, takenBest);
  }
  worker->stop();
  worker->join();
  nettest::forgetMakerRoot();
  return ok ? 0 : 1;
}
