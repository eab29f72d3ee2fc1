#include "app/init_helper.h"

#include "helper/worker_config_init.h"
#include "l10n/s.h"
#include "logging/log_central.h"
#include "logging/logger.h"
#include "pj/isolated/isolate_interface_impl.h"
#include "runtime/async.h"

namespace {
const logging::Logger kRoot("");
const logging::Logger kLog("init_helper");

// The worker's one front, alive as long as the worker.
thread_local std::unique_ptr<pj::IsolateInterfaceImpl> tFront;

void logCrash(std::exception_ptr error) {
  kRoot.severe("Unexpected crash: " + rt::describeError(error), rt::describeError(error));
}
}  // namespace

rt::Task<void> pjIsolate(PjStartMessage start, std::optional<std::string> basePath) {
  rt::Worker::current()->setUncaughtErrorHandler(logCrash);
  try {
    S::load(start.languageCode, std::nullopt, start.countryCode);
    auto logStart = LogCentral::instance().init(IsolateId::pj);
    co_await logStart;
    initWorkerConfig(IsolateId::pj, basePath);
    tFront = std::make_unique<pj::IsolateInterfaceImpl>();
    auto starting = tFront->init(S::current());
    co_await starting;
  } catch (...) {
    logCrash(std::current_exception());
  }
}

void stopPjIsolate() { tFront.reset(); }

rt::Task<std::shared_ptr<rt::Worker>> initPjIsolate(std::optional<std::string> basePath) {
  // Lives with the main worker: call control takes the name over later.
  thread_local std::unique_ptr<rt::ReceivePort> standIn;
  if (!standIn) {
    standIn = std::make_unique<rt::ReceivePort>([](Json) { kLog.fine("no call control yet, a message dropped"); });
  }
  auto starting = initPjIsolate(standIn->sendPort(), std::move(basePath));
  co_return co_await starting;
}

rt::Task<std::shared_ptr<rt::Worker>> initPjIsolate(rt::SendPort callControlPort, std::optional<std::string> basePath) {
  while (true) {
    auto registering = rt::registerPortNameReplacing(callControlPort, "callControlPort");
    bool registered = co_await registering;
    kLog.fine(std::string("init: registered port name callControlPort ") + (registered ? "true" : "false"));
    if (registered) break;
  }
  PjStartMessage start;
  std::string locale = S::currentLocaleName();
  auto underscore = locale.find('_');
  start.languageCode = locale.empty() ? "en" : locale.substr(0, underscore);
  if (underscore != std::string::npos) start.countryCode = locale.substr(underscore + 1);
  auto worker = rt::Worker::spawn("pj", [start, basePath] {
    // The task runs on: its steps resume on this worker.
    (void)pjIsolate(start, basePath);
  });
  co_return worker;
}
