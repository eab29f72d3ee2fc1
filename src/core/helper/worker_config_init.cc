#include "helper/worker_config_init.h"

#include "config/config_listening.h"
#include "config/log_settings_listener.h"
#include "helper/zelvat_config_box.h"
#include "helper/zelvat_init.h"

void initWorkerConfig(IsolateId worker, std::optional<std::string> basePath, rt::Duration storageWait) {
  ZelvatHelper::instance().setInitCallback(makeZelvatInitCallback(worker, std::move(basePath), storageWait));
  // Before the listeners: they load their sections through the source at once.
  setConfigBoxSource(&ZelvatConfigSource::instance());
  Settings::instance();
  LogSettingsListener::instance();
}
