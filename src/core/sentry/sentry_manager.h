#pragma once
// The switch of crash reports: the crash-report client is started the first
// time the general setting `reportSentry` is on, and from then on events get
// through only while it stays on. Main worker only: the SIP worker never
// starts a client, so its errors are never sent.
#include <optional>

#include "config/config_listening.h"
#include "helper/json.h"
#include "runtime/task.h"

namespace sentry {

class SentryManager : public ConfigListeningMixin {
 public:
  static SentryManager& instance();
  // Drops the worker's switch (tests; the client is shut down separately).
  static void resetInstance();
  // Sets the crash reporter's start-up hooks of the calling worker.
  static void installHooks();

  // Completes once the general settings are in and applied.
  rt::Task<void> ready() const { return ready_; }
  bool reportsOn() const { return reportsOn_; }
  bool clientStarted() const { return clientStarted_; }

  // The before-send hook: the event while reports are on, else none.
  std::optional<Json> sendNow(Json event) const;

 protected:
  void onNewConfig(CfgCat cat, const ConfigValue& section) override;

 private:
  SentryManager();
  rt::Task<void> start();
  void apply(const GeneralSettings& settings);
  rt::Task<void> startClient();

  bool reportsOn_ = false;
  bool clientStarted_ = false;
  bool clientStarting_ = false;
  rt::Task<void> ready_;
};

}  // namespace sentry
