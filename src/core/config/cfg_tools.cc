#include "config/cfg_tools.h"

#include <array>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <typeindex>
#include <unordered_map>

#include "config/config.h"
#include "config/config_box.h"
#include "config/config_object_types.h"
#include "config/settings_bounds.h"
#include "config/settings_refusals.h"
#include "config/storable_texts.h"
#include "helper/version_helper.h"
#include "logging/logger.h"
#include "runtime/async.h"

namespace {
const logging::Logger kLog("ConfigTools");

using KeyOf = std::function<std::string(const std::any&)>;

// The kinds that can be stored, with how to read their key.
const std::unordered_map<std::type_index, KeyOf>& storableKinds() {
  static const std::unordered_map<std::type_index, KeyOf> kinds = [] {
    std::unordered_map<std::type_index, KeyOf> m;
    StorableConfigObjects::forEach([&m]<class S>() {
      m.emplace(std::type_index(typeid(S)), [](const std::any& v) { return std::any_cast<const S&>(v).innerMapName(); });
    });
    m.emplace(std::type_index(typeid(ContactsAccountMap)), [](const std::any&) { return std::string("contactsAccounts"); });
    m.emplace(std::type_index(typeid(LocalContactMap)), [](const std::any&) { return std::string("contacts"); });
    m.emplace(std::type_index(typeid(SyncContactsMap)), [](const std::any&) { return std::string("syncContacts"); });
    return m;
  }();
  return kinds;
}

// The single sections of the settings file (sound lives in the box only).
using SettingsFileSections =
    ConfigObjectTypes<Identity, PuiSettings, Provisioning, Telephony, GeneralSettings, Messaging>;

// Whatever a section of the settings file holds (a server's, a peer's or the
// user's text) is written only in a form the file carries (storable_texts.h).
// Map sections stay typed here.
ConfigValue storableValue(const ConfigValue& object) {
  if (const auto* m = std::any_cast<ContactsAccountMap>(&object)) return storableAccounts(*m);
  if (const auto* m = std::any_cast<LocalContactMap>(&object)) return storableContacts(*m);
  ConfigValue value = object;
  SettingsFileSections::forEach([&]<class S>() {
    if (const auto* section = std::any_cast<S>(&object)) {
      S storable = *section;
      makeTextsStorable(storable, storable.innerMapName());
      value = std::move(storable);
    }
  });
  return value;
}

// Map sections go into the box as untyped entries, as the box gives them back.
ConfigValue boxValue(const ConfigValue& storable) {
  if (const auto* m = std::any_cast<ContactsAccountMap>(&storable)) return toStoredMap(*m);
  if (const auto* m = std::any_cast<LocalContactMap>(&storable)) return toStoredMap(*m);
  if (const auto* m = std::any_cast<SyncContactsMap>(&storable)) return toStoredMap(*m);
  return storable;
}

ConfigValue sectionValue(const Config& config, CfgCat cat) {
  switch (cat) {
    case CfgCat::identity: return config.identity;
    case CfgCat::userInterface: return config.userInterface;
    case CfgCat::provisioning: return config.provisioning;
    case CfgCat::telephony: return config.telephony;
    case CfgCat::generalSettings: return config.generalSettings;
    case CfgCat::messaging: return config.messaging;
    case CfgCat::contactsAccounts: return config.contactsAccounts;
    case CfgCat::contacts: return config.contacts;
    default: return {};
  }
}

// The sections of the settings file in the order they are stored.
constexpr std::array<CfgCat, Config::kSimpleCats.size() + 2> kSettingsFileCats = [] {
  std::array<CfgCat, Config::kSimpleCats.size() + 2> cats{};
  std::size_t i = 0;
  for (CfgCat cat : Config::kSimpleCats) cats[i++] = cat;
  cats[i++] = CfgCat::contactsAccounts;
  cats[i++] = CfgCat::contacts;
  return cats;
}();

// The section of the settings file stored under `key`; none for what lives
// in the box only (sound, syncContacts).
std::optional<CfgCat> settingsFileCat(const std::string& key) {
  for (CfgCat cat : kSettingsFileCats) {
    if (enumName(cat) == key) return cat;
  }
  return std::nullopt;
}

// Settings stored before the bound was kept on every store may already be
// beyond it: a store that leaves them no larger is taken, so that removing
// stars or contacts stays possible.
bool leavesNoLarger(const Config& wanted, const Config& now) {
  return settingsRefusal(now) && wanted.getXmlText(true).size() <= now.getXmlText(true).size();
}

// Why `wanted` is not to be stored: its settings would be refused by their
// readers. The settings stored now are read only when it is.
rt::Task<std::optional<SettingsRefusal>> refusalOfStoring(Config wanted) {
  std::optional<SettingsRefusal> refusal = settingsRefusal(wanted);
  if (!refusal) co_return std::nullopt;
  auto reading = Config::fromMemory();
  const Config now = co_await reading;
  if (leavesNoLarger(wanted, now)) co_return std::nullopt;
  co_return refusal;
}

// Stores of settings, one after the other in the whole process, in the
// order they were asked for: each is measured against the settings that the
// ones before it left. Workers store the one settings file side by side (the
// SIP worker's directories their accounts, the main worker's stars and
// pages), and two stores measured side by side could each pass and together
// write settings beyond the bounds. So the turn is the one state shared by
// the workers, under a lock; a waiting store is handed the turn on its own
// worker.
class StoreTurns {
 public:
  static StoreTurns& instance() {
    static StoreTurns turns;
    return turns;
  }

  // Completes on the calling worker once the store may run.
  rt::Task<void> take() {
    rt::Completer<void> granted;
    rt::Task<void> turn = granted.task();
    bool free = false;
    {
      std::lock_guard lock(mutex_);
      free = !taken_;
      if (free) {
        taken_ = true;
      } else {
        auto worker = rt::Worker::currentShared();
        if (!worker) throw std::logic_error("settings stored outside a worker");
        waiting_.push_back({std::move(worker), granted});
      }
    }
    if (free) granted.complete();
    return turn;
  }

  // Hands the turn to the next waiting store, if any.
  void pass() {
    Waiting next;
    {
      std::lock_guard lock(mutex_);
      if (waiting_.empty()) {
        taken_ = false;
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    // A worker that stopped drops the job unrun: the turn goes on to the
    // store after it.
    auto handoff = std::make_shared<Handoff>(std::move(next.granted));
    next.worker->post([handoff] { handoff->grant(); });
  }

 private:
  struct Waiting {
    std::shared_ptr<rt::Worker> worker;
    rt::Completer<void> granted;
  };
  struct Handoff {
    explicit Handoff(rt::Completer<void> g) : granted(std::move(g)) {}
    Handoff(const Handoff&) = delete;
    Handoff& operator=(const Handoff&) = delete;
    ~Handoff() {
      if (!done) StoreTurns::instance().pass();
    }
    void grant() {
      done = true;
      granted.complete();
    }
    rt::Completer<void> granted;
    bool done = false;
  };

  std::mutex mutex_;
  bool taken_ = false;
  std::deque<Waiting> waiting_;
};

rt::Task<bool> storeNow(ConfigValue object) {
  auto first = currentConfigBox();
  std::shared_ptr<ConfigBox> box = co_await first;
  if (!box) {
    kLog.warning("store failed, got no config box");
    co_return false;
  }
  if (const Config* given = std::any_cast<Config>(&object)) {
    Config config;
    for (CfgCat cat : kSettingsFileCats) config.set(cat, storableValue(sectionValue(*given, cat)));
    auto measuring = refusalOfStoring(config);
    if (std::optional<SettingsRefusal> refusal = co_await measuring) {
      tellSettingsRefusal(*refusal);
      co_return false;
    }
    auto again = currentConfigBox();
    box = co_await again;
    if (!box) {
      kLog.warning("store failed, box was null");
      co_return false;
    }
    {
      auto put = box->put("version", ConfigValue(getVersion()));
      co_await put;
    }
    for (CfgCat cat : kSettingsFileCats) {
      auto put = box->put(enumName(cat), boxValue(sectionValue(config, cat)));
      co_await put;
    }
    co_return true;
  }
  std::optional<std::string> key = CfgTools::storeKeyOf(object);
  if (!key) {
    // Nothing of this kind is ever read back: tell the caller instead of
    // reporting a write that did not happen.
    kLog.warning("store refused, object of no known kind: " + storedTypeName(object));
    co_return false;
  }
  ConfigValue storable = storableValue(object);
  if (std::optional<CfgCat> cat = settingsFileCat(*key)) {
    auto reading = Config::fromMemory();
    Config wanted = co_await reading;
    wanted.set(*cat, storable);
    auto measuring = refusalOfStoring(std::move(wanted));
    if (std::optional<SettingsRefusal> refusal = co_await measuring) {
      tellSettingsRefusal(*refusal);
      co_return false;
    }
  }
  auto put = box->put(*key, boxValue(storable));
  co_await put;
  co_return true;
}
}  // namespace

std::optional<std::string> CfgTools::storeKeyOf(const ConfigValue& object) {
  if (!object.has_value()) return std::nullopt;
  if (object.type() == typeid(Config)) return std::nullopt;
  const auto& kinds = storableKinds();
  auto it = kinds.find(std::type_index(object.type()));
  if (it == kinds.end()) return std::nullopt;
  return it->second(object);
}

rt::Task<bool> CfgTools::store(ConfigValue object) {
  auto taking = StoreTurns::instance().take();
  co_await taking;
  // Passed on also when the store fails or its worker ends it unfinished.
  struct Passing {
    ~Passing() { StoreTurns::instance().pass(); }
  } passing;
  auto storing = storeNow(std::move(object));
  co_return co_await storing;
}

void CfgTools::logCastKey(const std::any& key) { kLog.info("castMap key got unknown type " + storedTypeName(key)); }

void CfgTools::logCastValue(const std::any& value) {
  kLog.info("castMap value got unknown type " + storedTypeName(value));
}

void CfgTools::logCastNotAMap(const std::any& value) {
  kLog.info("castMap got no map but " + storedTypeName(value));
}
