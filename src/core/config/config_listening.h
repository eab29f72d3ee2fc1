#pragma once
// ConfigListeningMixin: the one way a component reads the configuration. A
// component names its sections; they are loaded once into its own cache
// before the ready result of startCfgListening completes (without a call of
// onNewConfig); every later stored change of a section's key, from any
// worker, reloads the section and calls onNewConfig with it. Reads go
// through synchronous getters, writes through storeObject.
//
//   class Dialer : public ConfigListeningMixin {
//    public:
//     Dialer() { ready_ = startCfgListening({CfgCat::identity}); }
//    protected:
//     void onNewConfig(CfgCat cat, const ConfigValue& section) override { ... }
//   };
//
// Everything runs on the worker that owns the component; each worker has
// its own components, caches and watches.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/cfg_cat.h"
#include "config/config.h"
#include "config/sound.h"
#include "config/config_value.h"
#include "runtime/task.h"

class ConfigListeningMixin {
 public:
  ConfigListeningMixin();
  virtual ~ConfigListeningMixin();
  ConfigListeningMixin(const ConfigListeningMixin&) = delete;
  ConfigListeningMixin& operator=(const ConfigListeningMixin&) = delete;

  // Starts loading and watching `sections` (in this order) and returns the
  // ready result at once. A second start before a stop is refused with a
  // WARNING and gets the same ready result, which still completes only when
  // the first registration has loaded its sections. A section the store
  // cannot give yet (no key from the secret service) stays uncached, and the
  // ready result does not wait for it: it is watched, loaded and handed to
  // onNewConfig once the store answers.
  rt::Task<void> startCfgListening(std::vector<CfgCat> sections);
  // Cancels the watches; the cache keeps the last values. Completes at once.
  rt::Task<void> stopCfgListening();

  // The cached section object itself, or (nothing cached) a new default
  // object that lasts until the next call of the same getter.
  Identity& getIdentity();
  PuiSettings& getPui();
  Provisioning& getProvisioning();
  Sound& getSound();
  Telephony& getTelephony();
  Messaging& getMessaging();
  GeneralSettings& getGeneralSettings();
  // A new typed map made from the cached value; empty when nothing is cached.
  ContactsAccountMap getContactsAccounts() const;
  LocalContactMap getLocalContacts() const;
  SyncContactsMap getSyncContacts() const;

  // The cached value of `cat`, or `dflt`.
  ConfigValue get(CfgCat cat, ConfigValue dflt) const;
  // The cached value, else the value loaded from the box (not cached); none
  // when the box is unavailable.
  rt::Task<std::optional<ConfigValue>> retrieve(CfgCat cat);
  // Fails when there is no sound section to give.
  rt::Task<Sound> retrieveSound();
  rt::Task<std::optional<LocalContactMap>> retrieveLocalContacts();
  // Hands the object to CfgTools::store and yields its success flag.
  rt::Task<bool> storeObject(ConfigValue object);
  template <class S>
    requires std::derived_from<S, FillFromMap>
  rt::Task<bool> storeObject(const S& section) {
    return storeObject(ConfigValue(section));
  }
  template <class V>
  rt::Task<bool> storeObject(const OrderedMap<V>& map) {
    return storeObject(ConfigValue(map));
  }

  // Whether registration is under way or done (tests, diagnostics).
  bool isListening() const;

 protected:
  // A reloaded section (an object section, or a StoredMap for the map
  // sections). The mixin does not wait for what it starts.
  virtual void onNewConfig(CfgCat cat, const ConfigValue& section);
  // Asked before and after each load; a component that is gone answers no.
  virtual bool isMounted() const { return true; }

 private:
  struct State;
  // False when the run was refused (another registration exists).
  static rt::Task<bool> registrationRun(std::shared_ptr<State> st, std::vector<CfgCat> sections);
  static rt::Task<void> reloadSection(std::shared_ptr<State> st, CfgCat cat);
  // Watches and loads `sections` once the worker's config box is available.
  static rt::Task<void> listenWhenAvailable(std::weak_ptr<State> weak, std::vector<CfgCat> sections, int generation);
  static std::function<void()> eventHandler(std::weak_ptr<State> weak, CfgCat cat);
  template <class S>
  S& objectSection(CfgCat cat, std::unique_ptr<S>& scratch);

  std::shared_ptr<State> state_;
  std::unique_ptr<Identity> identityScratch_;
  std::unique_ptr<PuiSettings> puiScratch_;
  std::unique_ptr<Provisioning> provisioningScratch_;
  std::unique_ptr<Sound> soundScratch_;
  std::unique_ptr<Telephony> telephonyScratch_;
  std::unique_ptr<Messaging> messagingScratch_;
  std::unique_ptr<GeneralSettings> generalScratch_;
};

// Listens to every section but the directories' offline copies, for views
// without a listener of their own.
// One per worker, made on first use.
class Settings : public ConfigListeningMixin {
 public:
  static Settings& instance();
  // Completes when all sections are loaded.
  rt::Task<void> ready() const { return ready_; }

 private:
  Settings();
  rt::Task<void> ready_;
};
