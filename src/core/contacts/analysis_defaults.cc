/*
 * Keeps one set of analysis defaults per thread and feeds it from the configuration.
 * ensureDefaultsReady() creates the thread's updater, which subscribes to the identity section,
 * applies the identity it finds and then applies the versions it is told of. Both ways run through
 * apply(), which fills an empty country code and calls AnalysisDefaults::set().
 */
#include "contacts/analysis_defaults.h"

#include <memory>

#include "config/config_listening.h"
#include "helper/number_helper.h"
#include "helper/string_utils.h"
#include "l10n/locale_name.h"
#include "l10n/s.h"
#include "runtime/worker.h"

namespace contacts {

PhoneSettings PhoneSettings::of(const helper::IdentityParams* identity) {
  PhoneSettings s;
  s.country = helper::regionOf(identity);
  if (identity) {
    s.areaCode = identity->areaCode.value_or("");
    s.domain = identity->domain;
    s.port = identity->port;
    s.secure = identity->secure;
  }
  return s;
}

AnalysisDefaults& AnalysisDefaults::current() {
  thread_local AnalysisDefaults defaults;
  return defaults;
}

void AnalysisDefaults::set(const Identity& identity) {
  identity_ = identity.params();
  PhoneSettings next = PhoneSettings::of(&*identity_);
  // Compared before the move below. A first identity that gives just the initial settings (DE,
  // port 5060, secure, no area code or domain) leaves the generation at 0, so 0 does not mean that
  // no identity has arrived.
  if (!(next == settings_)) generation_++;
  settings_ = std::move(next);
}

std::string countryFromTexts() {
  std::string language = l10n::languagePart(S::currentLocaleName()).value_or("en");
  std::string code = helper::StringUtils::toUpper(language);
  if (code == "EN") return "GB";
  if (code == "EL") return "GR";
  return code;
}

namespace {

// Listens to the identity section and hands every version of it to the
// worker's defaults.
class DefaultsUpdater : public ConfigListeningMixin {
 public:
  DefaultsUpdater() {
    ready_ = start();
    ready_.ignoreError();
  }
  rt::Task<void> ready() const { return ready_; }

 protected:
  void onNewConfig(CfgCat cat, const ConfigValue& section) override {
    if (cat != CfgCat::identity) return;
    if (const auto* identity = std::any_cast<Identity>(&section)) apply(*identity);
  }

 private:
  rt::Task<void> start() {
    auto listening = startCfgListening({CfgCat::identity});
    co_await listening;
    // Read only after the subscription stands, so that a change between the two is not missed.
    apply(getIdentity());
  }

  static void apply(Identity identity) {
    if (identity.countryCode.value_or("").empty()) identity.countryCode = countryFromTexts();
    AnalysisDefaults::current().set(identity);
  }

  rt::Task<void> ready_;
};

rt::Task<void> completed() { co_return; }

}  // namespace

rt::Task<void> ensureDefaultsReady() {
  if (!rt::Worker::current()) return completed();
  // One updater per thread; later calls return the task of the same first setup, also when that
  // failed.
  thread_local std::unique_ptr<DefaultsUpdater> updater;
  if (!updater) updater = std::make_unique<DefaultsUpdater>();
  return updater->ready();
}

}  // namespace contacts
