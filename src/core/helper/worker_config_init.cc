#include "helper/worker_config_init.h"

#include "config/config_box.h"
#include "config/config_listening.h"
#include "helper/box_key_gate.h"
#include "runtime/worker.h"
#include "config/log_settings_listener.h"
#include "helper/zelvat_config_box.h"
#include "helper/zelvat_init.h"

namespace {

// When the secret service has answered (or may be asked again), the
// worker's configuration asks for its box at once instead of after its
// pause, and a worker running on the session's box moves to the real one.
void followTheSecretService() {
  thread_local bool following = false;
  if (following) return;
  following = true;
  std::weak_ptr<rt::Worker> weak = rt::Worker::currentShared();
  BoxKeyGate::instance().addListener([weak] {
    // Only an answer counts: waking on "asking" or "unknown" would ask again
    // at once, and again, while a key that is gone stays gone.
    const BoxKeyState state = BoxKeyGate::instance().state();
    if (state != BoxKeyState::available && state != BoxKeyState::refused) return;
    auto worker = weak.lock();
    if (!worker) return;
    worker->post([] {
      askConfigBoxAgainNow();
      auto& source = ZelvatConfigSource::instance();
      if (source.onSession() && BoxKeyGate::instance().state() == BoxKeyState::available) {
        auto moving = source.tryRealBoxAgain();
        moving.ignoreError();
      }
    });
  });
}

}  // namespace

void initWorkerConfig(IsolateId worker, std::optional<std::string> basePath, rt::Duration storageWait) {
  ZelvatHelper::instance().setInitCallback(makeZelvatInitCallback(worker, std::move(basePath), storageWait));
  // Before the listeners: they load their sections through the source at once.
  setConfigBoxSource(&ZelvatConfigSource::instance());
  followTheSecretService();
  Settings::instance();
  LogSettingsListener::instance();
}
