// Call set-up (dial -> confirmed) through call control, the SIP worker and
// the engine, beside the same call through the engine's four functions
// alone (a child process of this program, so each has the engine to
// itself), against one kamailio and one sipp UAS on 127.0.0.1.
//
//   tests/stored_records/with_keyring.sh build/bin/call_control_bench [calls]
//   (run from the source folder; SOFTPHONE_BINARY_DIR=build)
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "app/init_helper.h"
#include "call_control/call_control.h"
#include "config/cfg_tools.h"
#include "engine_calls.h"
#include "helper/worker_config_init.h"
#include "maker_domain_peers.h"
#include "runtime/ports.h"
#include "scripted_connectivity.h"
#include "store_test_util.h"
#include "worker_test_util.h"
#include "wrapper_driver.h"

namespace {

using namespace std::chrono_literals;
using bench::Clock;
using bench::median;
using bench::ms;

// The engine alone: register, then dial and hang up `calls` times.
int engineAlone(int proxyPort, int uasPort, int calls) {
  const char* dir = std::getenv("SOFTPHONE_BINARY_DIR");
  WrapperDriver driver(std::string(dir ? dir : ".") + "/bin/libpjsua-wrapper.so");
  // A failure here returns before anything is printed, so the parent's fscanf finds no two values,
  // engine stays at -1 and the whole run ends with exit code 1.
  if (!driver.loaded() || driver.init() != 0) return 1;
  driver.send({{"what", "register"},
               {"regUri", "sip:bench@127.0.0.1:" + std::to_string(proxyPort) + ";transport=TCP"},
               {"id", "sip:bench@127.0.0.1"}, {"username", "bench"}, {"password", Kamailio::kPassword}});
  const auto added = driver.waitFor("accountAdded");
  // Two events are needed before dialling: accountAdded carries the account id, and only an
  // onRegState with code 200 tells that the registration went through.
  if (!added || !driver.waitFor("onRegState", [](const Json& e) { return e["code"] == 200; })) return 1;
  const int accId = (*added)["accId"];
  auto setup = bench::engineCallSetups(driver, accId, "sip:uas@127.0.0.1:" + std::to_string(uasPort), calls);
  driver.send({{"what", "destroy"}});
  // The parent reads exactly this line with "%lf %zu": the median in milliseconds, then the number
  // of calls behind it.
  std::printf("%.3f %zu\n", median(setup), setup.size());
  return setup.empty() ? 1 : 0;
}

// Call control on a main worker with the SIP worker started as the
// application starts it.
std::vector<double> throughCallControl(const MakerDomainPeers& peers, int uasPort, int calls) {
  std::vector<double> setup;
  // Declared before the worker, so it is destroyed after it: the folder is still there while the
  // worker ends.
  TempDir boxes;
  ScopedWorker main("main");
  std::string folder = boxes.path().string();
  runOn(*main, [folder] {
    initWorkerConfig(IsolateId::main, folder);
    call_control::CallControl::create(std::make_unique<NoConnectivityChanges>());
  });
  auto pj = awaitOn(*main, [folder] { return initPjIsolate(folder); });
  // Looked up anew at each use, and called only inside functions that run on the main worker.
  auto cc = [] { return call_control::CallControl::existing(); };
  // If the port's name does not appear within 15 s, the calls are skipped, but the shutdown below
  // still runs and the empty result makes main return 1.
  if (waitUntil([] { return rt::lookupPortByName("pjsipPort").has_value(); }, 15s)) {
    int port = peers.kamailio.port();
    awaitOn(pj, [port] { return CfgTools::store(MakerDomainPeers::identityAt("alice", port)); });
    // The identity is stored on the SIP worker and read on the main one, so the change takes a
    // while to arrive; the boot is completed after this wait.
    waitUntil([&] { return runOn(*main, [&] { return cc()->getIdentity().username == "alice"; }); });
    runOn(*main, [&] { cc()->setBootCompleted(); });
    bool registered =
        waitUntil([&] { return runOn(*main, [&] { return cc()->mode() == pj::Mode::registered; }); }, 15s);
    std::string target = "sip:7" + std::to_string(uasPort) + "@x";
    for (int i = 0; registered && i < calls; ++i) {
      // Taken before the job is posted, so the hand-over to the worker counts as part of the
      // set-up.
      const auto start = Clock::now();
      auto dialled = startOn(*main, [&] {
        call_control::DialOptions options;
        options.uri = pj::NamedUri::parse1(target);
        return cc()->doCall(std::nullopt, options);
      });
      std::shared_ptr<pj::UiCall> call;
      bool confirmed = false;
      while (!confirmed && Clock::now() - start < 10s) {
        confirmed = runOn(*main, [&] {
          // The repository is asked only until a call turns up; later polls look at the same
          // object.
          if (!call) call = cc()->callRepository().getAll().empty() ? nullptr : cc()->callRepository().getAll().front();
          return call && call->state() == pj::CallState::connected;
        });
        // The pause limits the error: a set-up is read too long by about one pause and one trip to
        // the worker.
        if (!confirmed) std::this_thread::sleep_for(200us);
      }
      // One call not confirmed within 10 s ends the series; the set-ups measured before it still
      // count.
      if (!confirmed) break;
      setup.push_back(ms(Clock::now() - start));
      dialled.wait_for(10s);
      // The engine crashes when the call's sound is connected while the call
      // ends: let the media settle first.
      std::this_thread::sleep_for(300ms);
      runOn(*main, [&] { call->hangUp(); });
      waitUntil([&] { return runOn(*main, [&] { return call->state() == pj::CallState::disconnected; }); });
      std::this_thread::sleep_for(200ms);
    }
    // The order matters: call control leaves while the SIP worker still runs, then the engine is
    // stopped on its own worker, and only then is that worker stopped and joined.
    awaitOn(*main, [&] { return cc()->exitRequested(); });
  }
  runOn(pj, [] { stopPjIsolate(); });
  pj->stop();
  pj->join();
  store_test::stopStorageWorker();
  return setup;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--engine-alone") {
    return engineAlone(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  }
  // No argument means 15 calls; "0" or a text that is no number gives 1.
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  MakerDomainPeers peers;
  if (!peers.kamailio.ready()) {
    std::cerr << "kamailio did not start\n";
    return 1;
  }
  const int uasPort = freePort();
  PeerProcess uas({"sipp", "-sn", "uas", "-i", "127.0.0.1", "-p", std::to_string(uasPort), "-mp",
                   std::to_string(freePort()), "-nostdin"},
                  peers.dir.path() / "uas.log");
  std::this_thread::sleep_for(500ms);
  // The pid is written out because popen starts a shell, in which /proc/self/exe would name the
  // shell and not this program.
  std::string command = "/proc/" + std::to_string(getpid()) + "/exe --engine-alone " +
                        std::to_string(peers.kamailio.port()) + " " + std::to_string(uasPort) + " " +
                        std::to_string(calls);
  double engine = -1;
  std::size_t engineCalls = 0;
  if (FILE* child = popen(command.c_str(), "r")) {
    if (std::fscanf(child, "%lf %zu", &engine, &engineCalls) != 2) engine = -1;
    // Waits for the child to exit, so its engine is gone before the calls through call control
    // begin.
    pclose(child);
  }
  const auto control = throughCallControl(peers, uasPort, calls);
  std::printf("engine alone:        median %.1f ms over %zu calls\n", engine, engineCalls);
  std::printf("through call control: median %.1f ms over %zu calls\n", median(control), control.size());
  // Medians of 6 ms and 4 ms print 1.50. The goal is only shown: the exit code asks whether both
  // sides measured something.
  if (engine > 0 && !control.empty()) std::printf("ratio: %.2f (goal <= 2)\n", median(control) / engine);
  return engine > 0 && !control.empty() ? 0 : 1;
}
