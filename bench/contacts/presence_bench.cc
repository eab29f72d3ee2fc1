// getStatusFor for the 500 numbers of 500 busy lamps, each with a dialog
// NOTIFY body kept (half of them ringing), as a contacts page repaints them
// all, and the main worker's turn for each of those NOTIFYs. Exit code 1 when
// a round takes 10 ms or more at the median.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "config/cfg_tools.h"
#include "contacts/contact_subscription_manager.h"
#include "logging/logger.h"
#include "memory_config_box.h"
#include "morvane/xml2map.h"
#include "test_call_control.h"
#include "worker_test_util.h"

namespace {
using Clock = std::chrono::steady_clock;
using namespace contacts;
constexpr int kNumbers = 500;
constexpr int kRounds = 50;
}  // namespace

int main() {
  auto worker = rt::Worker::spawn("main");
  runOn(worker, [] { logging::setWorkerLevel(logging::Level::INFO); });
  auto store = std::make_shared<MemoryConfigStore>();
  installMemoryConfig(worker, store);
  LocalContactMap contacts;
  for (int i = 0; i < kNumbers; i++) {
    LocalContact c("c" + std::to_string(i));
    c.number = "0531 " + std::to_string(100000 + i);
    c.dialogSubscription = true;
    contacts.set(c.uuid, c);
  }
  awaitOn(worker, [contacts] { return CfgTools::store(contacts); });

  auto* cc = runOn(worker, [] {
    auto* c = new TestCallControl();
    c->identityValue.username = "200";
    c->identityValue.domain = "pbx.example.com";
    c->atBastrion = true;
    return c;
  });
  auto* manager = runOn(worker, [cc] { return new ContactSubscriptionManager(*cc); });
  awaitOn(worker, [manager] { return manager->ready(); });
  runOn(worker, [cc] { cc->setMode(pj::Mode::registered); });
  runOn(worker, [] {});

  std::vector<std::string> numbers;
  for (int i = 0; i < kNumbers; i++) numbers.push_back("0531 " + std::to_string(100000 + i));
  // Each NOTIFY is one turn of the main worker: a frame is 16 ms.
  std::vector<double> notifyTurns;
  runOn(worker, [&] {
    for (int i = 0; i < kNumbers; i++) {
      auto body = morvane::Xml2Map(std::string("<dialog-info><dialog id=\"1\" direction=\"recipient\"><state>") +
                                   (i % 2 ? "early" : "confirmed") +
                                   "</state><remote><identity display=\"Caller\">sip:300@pbx.example.com</identity>"
                                   "</remote></dialog></dialog-info>")
                      .transform();
      const auto* sub = manager->getDialogSubscription(numbers[i]).get();
      const auto start = Clock::now();
      if (sub) cc->deliverNotify(sub->identifier(), *body);
      notifyTurns.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  });
  std::sort(notifyTurns.begin(), notifyTurns.end());
  std::printf("dialog NOTIFY x%d: median %.3f ms, worst %.3f ms a turn\n", kNumbers, notifyTurns[notifyTurns.size() / 2],
              notifyTurns.back());

  // The first round analyses every number once; later ones repaint.
  std::vector<double> rounds;
  int ringing = 0;
  for (int r = 0; r < kRounds; r++) {
    rounds.push_back(runOn(worker, [&] {
      auto start = Clock::now();
      int n = 0;
      for (const auto& number : numbers) {
        auto status = manager->getStatusFor(number, "en");
        n += status && status->ringing;
      }
      ringing = n;
      return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }));
  }
  std::sort(rounds.begin(), rounds.end());
  const double median = rounds[rounds.size() / 2];
  std::printf("getStatusFor x%d: median %.2f ms, worst %.2f ms (%d ringing)\n", kNumbers, median, rounds.back(),
              ringing);
  runOn(worker, [manager, cc] {
    delete manager;
    delete cc;
  });
  worker->stop();
  worker->join();
  const bool ok = median < 10.0 && ringing == kNumbers / 2;
  if (!ok) std::printf("FAIL: above the 10 ms budget or wrong statuses\n");
  return ok ? 0 : 1;
}
