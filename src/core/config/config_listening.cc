#include "config/config_listening.h"

#include <functional>
#include <stdexcept>

#include "config/cfg_tools.h"
#include "config/config_box.h"
#include "logging/logger.h"

namespace {
const logging::Logger kLog("ConfigTools");
}

// Shared with the running coroutines and watch callbacks, so that they do
// nothing harmful once the component is gone (owner is then null).
struct ConfigListeningMixin::State {
  ConfigListeningMixin* owner = nullptr;
  std::map<CfgCat, std::function<void()>> reload;
  std::map<CfgCat, ConfigValue> cache;
  std::map<CfgCat, std::shared_ptr<ConfigWatch>> watches;
  std::optional<rt::Completer<void>> ready;
  int generation = 0;

  bool mounted() const { return owner && owner->isMounted(); }

  void cancelWatches() {
    for (auto& [cat, watch] : watches) {
      rt::Task<void> cancelled = watch->cancel();
      cancelled.ignoreError();
    }
    watches.clear();
  }
};

ConfigListeningMixin::ConfigListeningMixin() : state_(std::make_shared<State>()) { state_->owner = this; }

ConfigListeningMixin::~ConfigListeningMixin() {
  state_->owner = nullptr;
  state_->cancelWatches();
  state_->reload.clear();
  state_->generation++;
}

void ConfigListeningMixin::onNewConfig(CfgCat, const ConfigValue&) {}

bool ConfigListeningMixin::isListening() const { return !state_->reload.empty(); }

rt::Task<void> ConfigListeningMixin::reloadSection(std::shared_ptr<State> st, CfgCat cat) {
  if (!st->mounted()) co_return;
  // The box is read again: the event's own value is not used.
  auto load = Config::getSectionOrDefault(cat);
  std::optional<ConfigValue> value = co_await load;
  if (!value) co_return;
  st->cache[cat] = *value;
  if (!st->mounted()) co_return;
  st->owner->onNewConfig(cat, *value);
}

namespace {
// Watches `cat` on `box`; each event reloads through the state's table,
// looked up at each event so that a stop silences events under way.
rt::Task<std::shared_ptr<ConfigWatch>> watchSection(std::shared_ptr<ConfigBox> box, CfgCat cat,
                                                    std::function<void()> onEvent) {
  auto listening = box->listen(enumName(cat), std::move(onEvent));
  co_return co_await listening;
}
}  // namespace

std::function<void()> ConfigListeningMixin::eventHandler(std::weak_ptr<State> weak, CfgCat cat) {
  return [weak, cat] {
    auto s = weak.lock();
    if (!s) return;
    auto it = s->reload.find(cat);
    if (it != s->reload.end()) it->second();
  };
}

rt::Task<void> ConfigListeningMixin::listenWhenAvailable(std::weak_ptr<State> weak, std::vector<CfgCat> sections,
                                                         int generation) {
  auto waiting = configBoxWhenAvailable();
  std::shared_ptr<ConfigBox> box = co_await waiting;
  for (CfgCat cat : sections) {
    auto st = weak.lock();
    if (!st || st->generation != generation || !st->mounted()) co_return;
    if (!st->watches.count(cat)) {
      auto watching = watchSection(box, cat, eventHandler(weak, cat));
      std::shared_ptr<ConfigWatch> watch = co_await watching;
      if (st->generation != generation || !st->mounted()) {
        auto cancelled = watch->cancel();
        co_await cancelled;
        co_return;
      }
      st->watches[cat] = watch;
    }
    kLog.info("config box available: loading " + enumLogText(cat));
    auto reloading = reloadSection(st, cat);
    co_await reloading;
  }
}

rt::Task<bool> ConfigListeningMixin::registrationRun(std::shared_ptr<State> st, std::vector<CfgCat> sections) {
  if (!st->reload.empty()) {
    kLog.warning("refusing to register cfg-listener multiple times");
    co_return false;
  }
  const int generation = st->generation;
  std::weak_ptr<State> weak = st;
  // Sections the store could not give yet: a configuration that could not
  // be read is no configuration of defaults, so they are loaded (and then
  // announced) once the store answers.
  std::vector<CfgCat> unavailable;
  for (CfgCat cat : sections) {
    st->reload[cat] = [weak, cat] {
      if (auto s = weak.lock()) {
        rt::Task<void> reloading = reloadSection(s, cat);
        reloading.ignoreError();
      }
    };
    if (st->generation != generation || !st->mounted()) {
      st->reload.erase(cat);
      co_return true;
    }
    // Watched before it is read: a change stored between the read and the
    // start of the watch would reach this listener never.
    std::shared_ptr<ConfigWatch> watch;
    auto boxTask = currentConfigBox();
    std::shared_ptr<ConfigBox> box = co_await boxTask;
    if (box) {
      auto watching = watchSection(box, cat, eventHandler(weak, cat));
      watch = co_await watching;
    } else if (configBoxAwaitsUser()) {
      // Loaded and announced once the keyring answers (listenWhenAvailable).
      kLog.fine("no config box yet for " + enumLogText(cat) + ", the keyring has not answered");
    } else {
      kLog.warning("listen failed, got no config box for " + enumLogText(cat));
    }
    auto load = Config::getSectionOrDefault(cat);
    std::optional<ConfigValue> value = co_await load;
    if (value) st->cache[cat] = *value;
    if (st->generation != generation || !st->mounted()) {
      if (watch) {
        auto cancelled = watch->cancel();
        co_await cancelled;
      }
      st->reload.erase(cat);
      co_return true;
    }
    if (watch) st->watches[cat] = watch;
    if (!value || !watch) unavailable.push_back(cat);
  }
  if (!unavailable.empty()) {
    rt::Task<void> later = listenWhenAvailable(weak, std::move(unavailable), generation);
    later.ignoreError();
  }
  co_return true;
}

rt::Task<void> ConfigListeningMixin::startCfgListening(std::vector<CfgCat> sections) {
  // A registration that will be accepted after an earlier one with no
  // sections gets a fresh ready result, so it too reports only when loaded.
  if (!state_->ready || (state_->reload.empty() && state_->ready->isCompleted())) state_->ready.emplace();
  rt::Completer<void> ready = *state_->ready;
  std::shared_ptr<State> st = state_;
  rt::Task<bool> run = registrationRun(st, std::move(sections));
  run.onDone([st, ready, run] {
    bool accepted = false;
    try {
      accepted = run.result();
    } catch (...) {
      ready.completeError(std::current_exception());
      return;
    }
    // A refused run leaves the ready result to the registration that owns
    // the tables, so nobody reads the getters before the sections are in.
    if (!accepted) return;
    if (!st->mounted()) {
      kLog.fine("cfg listener gone before config was ready - not notifying");
      return;
    }
    ready.complete();
  });
  return ready.task();
}

rt::Task<void> ConfigListeningMixin::stopCfgListening() {
  state_->cancelWatches();
  state_->reload.clear();
  state_->ready.reset();
  state_->generation++;
  return rt::Task<void>::done();
}

template <class S>
S& ConfigListeningMixin::objectSection(CfgCat cat, std::unique_ptr<S>& scratch) {
  auto it = state_->cache.find(cat);
  if (it != state_->cache.end()) {
    if (S* cached = std::any_cast<S>(&it->second)) return *cached;
  }
  scratch = std::make_unique<S>();
  return *scratch;
}

Identity& ConfigListeningMixin::getIdentity() { return objectSection(CfgCat::identity, identityScratch_); }
PuiSettings& ConfigListeningMixin::getPui() { return objectSection(CfgCat::userInterface, puiScratch_); }
Provisioning& ConfigListeningMixin::getProvisioning() {
  return objectSection(CfgCat::provisioning, provisioningScratch_);
}
Sound& ConfigListeningMixin::getSound() { return objectSection(CfgCat::sound, soundScratch_); }
Telephony& ConfigListeningMixin::getTelephony() { return objectSection(CfgCat::telephony, telephonyScratch_); }
Messaging& ConfigListeningMixin::getMessaging() { return objectSection(CfgCat::messaging, messagingScratch_); }
GeneralSettings& ConfigListeningMixin::getGeneralSettings() {
  return objectSection(CfgCat::generalSettings, generalScratch_);
}

ContactsAccountMap ConfigListeningMixin::getContactsAccounts() const {
  return CfgTools::castMap<std::string, ContactsAccount>(get(CfgCat::contactsAccounts, {}));
}
LocalContactMap ConfigListeningMixin::getLocalContacts() const {
  return CfgTools::castMap<std::string, LocalContact>(get(CfgCat::contacts, {}));
}
SyncContactsMap ConfigListeningMixin::getSyncContacts() const {
  return CfgTools::castMap<std::string, std::vector<std::string>>(get(CfgCat::syncContacts, {}));
}

ConfigValue ConfigListeningMixin::get(CfgCat cat, ConfigValue dflt) const {
  auto it = state_->cache.find(cat);
  return it == state_->cache.end() ? dflt : it->second;
}

rt::Task<std::optional<ConfigValue>> ConfigListeningMixin::retrieve(CfgCat cat) {
  auto it = state_->cache.find(cat);
  if (it != state_->cache.end()) co_return it->second;
  auto load = Config::getSectionOrDefault(cat);
  co_return co_await load;
}

rt::Task<Sound> ConfigListeningMixin::retrieveSound() {
  auto retrieving = retrieve(CfgCat::sound);
  std::optional<ConfigValue> value = co_await retrieving;
  const Sound* sound = value ? std::any_cast<Sound>(&*value) : nullptr;
  if (!sound) throw std::runtime_error("no sound section available");
  co_return *sound;
}

rt::Task<std::optional<LocalContactMap>> ConfigListeningMixin::retrieveLocalContacts() {
  auto retrieving = retrieve(CfgCat::contacts);
  std::optional<ConfigValue> value = co_await retrieving;
  if (!value) co_return std::nullopt;
  co_return CfgTools::castMap<std::string, LocalContact>(*value);
}

rt::Task<bool> ConfigListeningMixin::storeObject(ConfigValue object) {
  auto storing = CfgTools::store(std::move(object));
  co_return co_await storing;
}

Settings& Settings::instance() {
  thread_local Settings settings;
  return settings;
}

Settings::Settings() {
  std::vector<CfgCat> all;
  for (std::size_t i = 0; i < enumCount<CfgCat>(); ++i) {
    // No view reads the directories' offline copies; a copy of 100,000
    // contacts, read again at each write, would cost every worker its turns.
    if (*enumByIndex<CfgCat>(i) != CfgCat::syncContacts) all.push_back(*enumByIndex<CfgCat>(i));
  }
  ready_ = startCfgListening(std::move(all));
  ready_.ignoreError();
}
