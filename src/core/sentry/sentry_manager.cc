/*
 * Turns crash reporting on and off with the general settings. start() waits for the settings
 * listener and applies the current values; onNewConfig() passes later ones to the same apply(). A
 * change from off to on leads to startClient(), whose hook then asks sendNow() about each event.
 * The instance is per thread, so each thread that calls instance() gets its own switch.
 */
#include "sentry/sentry_manager.h"

#include <memory>

#include "app/start_hooks.h"
#include "logging/logger.h"
#include "sentry/crash_report_client.h"

namespace sentry {
namespace {

const logging::Logger kLog("sentry_manager");

thread_local std::unique_ptr<SentryManager> tInstance;

}  // namespace

SentryManager& SentryManager::instance() {
  if (!tInstance) tInstance.reset(new SentryManager());
  return *tInstance;
}

void SentryManager::resetInstance() { tInstance.reset(); }

void SentryManager::installHooks() {
  appHooks().createCrashReporterSwitch = [] { SentryManager::instance(); };
  appHooks().reportCrash = [](const std::string& error, const std::string& stackTrace) {
    // Nothing before the client is started, and nothing on other workers.
    if (auto* client = CrashReportClient::current()) client->captureError(error, stackTrace);
  };
}

SentryManager::SentryManager() { ready_ = start(); }

rt::Task<void> SentryManager::start() {
  auto listening = startCfgListening({CfgCat::generalSettings});
  co_await listening;
  apply(getGeneralSettings());
}

void SentryManager::onNewConfig(CfgCat cat, const ConfigValue& section) {
  if (cat != CfgCat::generalSettings) return;
  if (const auto* settings = std::any_cast<GeneralSettings>(&section)) apply(*settings);
}

void SentryManager::apply(const GeneralSettings& settings) {
  bool before = reportsOn_;
  reportsOn_ = settings.reportSentry;
  // reportsOn_ starts as false, so first settings with reports off end here and no client is
  // started.
  if (reportsOn_ == before) return;
  kLog.fine(std::string("sentry reports are now ") + (reportsOn_ ? "on" : "off"));
  // Switching off does not stop the client: sendNow drops every event.
  if (reportsOn_) (void)startClient();
}

rt::Task<void> SentryManager::startClient() {
  // clientStarting_ covers the time spent in co_await below: switching off and on again meanwhile
  // must not start a second init.
  if (clientStarted_ || clientStarting_) co_return;
  clientStarting_ = true;
  // The hook runs on this worker; a switch that is gone lets nothing through.
  auto starting = CrashReportClient::init(configuredDsn(), [](Json event) -> std::optional<Json> {
    if (!tInstance) return std::nullopt;
    return tInstance->sendNow(std::move(event));
  });
  co_await starting;
  clientStarting_ = false;
  clientStarted_ = true;
}

std::optional<Json> SentryManager::sendNow(Json event) const {
  if (!reportsOn_) return std::nullopt;
  return event;
}

}  // namespace sentry
