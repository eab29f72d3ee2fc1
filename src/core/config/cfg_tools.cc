#include "config/cfg_tools.h"

#include <functional>
#include <typeindex>
#include <unordered_map>

#include "config/config.h"
#include "config/config_box.h"
#include "config/config_object_types.h"
#include "config/storable_texts.h"
#include "helper/version_helper.h"
#include "logging/logger.h"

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

// Map sections go into the box as untyped entries, as the box gives them back.
// Whatever a section of the settings file holds (a server's, a peer's or the
// user's text) is written only in a form the file carries (storable_texts.h).
ConfigValue boxValue(const ConfigValue& object) {
  if (const auto* m = std::any_cast<ContactsAccountMap>(&object)) return toStoredMap(storableAccounts(*m));
  if (const auto* m = std::any_cast<LocalContactMap>(&object)) return toStoredMap(storableContacts(*m));
  if (const auto* m = std::any_cast<SyncContactsMap>(&object)) return toStoredMap(*m);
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

ConfigValue sectionValue(const Config& config, CfgCat cat) {
  switch (cat) {
    case CfgCat::identity: return config.identity;
    case CfgCat::userInterface: return config.userInterface;
    case CfgCat::provisioning: return config.provisioning;
    case CfgCat::telephony: return config.telephony;
    case CfgCat::generalSettings: return config.generalSettings;
    case CfgCat::messaging: return config.messaging;
    default: return {};
  }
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
  auto first = currentConfigBox();
  std::shared_ptr<ConfigBox> box = co_await first;
  if (!box) {
    kLog.warning("store failed, got no config box");
    co_return false;
  }
  if (const Config* config = std::any_cast<Config>(&object)) {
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
    for (CfgCat cat : Config::kSimpleCats) {
      auto put = box->put(enumName(cat), boxValue(sectionValue(*config, cat)));
      co_await put;
    }
    {
      auto put = box->put("contactsAccounts", boxValue(config->contactsAccounts));
      co_await put;
    }
    {
      auto put = box->put("contacts", boxValue(config->contacts));
      co_await put;
    }
    co_return true;
  }
  std::optional<std::string> key = storeKeyOf(object);
  if (!key) {
    // Nothing of this kind is ever read back: tell the caller instead of
    // reporting a write that did not happen.
    kLog.warning("store refused, object of no known kind: " + storedTypeName(object));
    co_return false;
  }
  auto put = box->put(*key, boxValue(object));
  co_await put;
  co_return true;
}

void CfgTools::logCastKey(const std::any& key) { kLog.info("castMap key got unknown type " + storedTypeName(key)); }

void CfgTools::logCastValue(const std::any& value) {
  kLog.info("castMap value got unknown type " + storedTypeName(value));
}

void CfgTools::logCastNotAMap(const std::any& value) {
  kLog.info("castMap got no map but " + storedTypeName(value));
}
