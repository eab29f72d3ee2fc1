#pragma once
// Call control on a main worker and the SIP worker that initPjIsolate
// starts beside it, as the application starts them, the store in a private
// folder; and their end, leaving nothing for the next test. The engine is
// the library the SIP worker finds (the real one or the fake).
#include <memory>
#include <string>

#include "app/init_helper.h"
#include "call_control/call_control.h"
#include "calllog/calllog_monitor.h"
#include "config/pui_settings.h"
#include "helper/worker_config_init.h"
#include "runtime/ports.h"
#include "scripted_connectivity.h"
#include "store_test_util.h"
#include "worker_test_util.h"

// Call control on `main` with the store in `folder`; the SIP worker.
inline std::shared_ptr<rt::Worker> startCallControlAndSipWorker(const std::shared_ptr<rt::Worker>& main,
                                                                const std::string& folder) {
  runOn(main, [folder] {
    initWorkerConfig(IsolateId::main, folder);
    (void)CalllogMonitor::instance().apply(PuiSettings());
    call_control::CallControl::create(std::make_unique<NoConnectivityChanges>());
  });
  return awaitOn(main, [folder] { return initPjIsolate(folder); });
}

// Call control disposed and the SIP worker (when one was started) stopped;
// their port names and the storage worker gone.
inline void stopCallControlAndSipWorker(const std::shared_ptr<rt::Worker>& main,
                                        const std::shared_ptr<rt::Worker>& pj) {
  if (pj) {
    runOn(main, [] {
      if (auto* control = call_control::CallControl::existing()) control->dispose();
    });
    runOn(pj, [] { stopPjIsolate(); });
    pj->stop();
    pj->join();
  }
  rt::removePortNameMapping("pjsipPort");
  rt::removePortNameMapping("callControlPort");
  store_test::stopStorageWorker();
}
