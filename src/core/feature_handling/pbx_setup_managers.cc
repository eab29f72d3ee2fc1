/*
 * Keeps the PBX's switchable relays and its system configurations in two per-thread singletons and
 * notifies their listeners. A registration report starts the reads through PbxWebApi; the JSON
 * answers are checked, cut at a fixed maximum and stored, and the end of the registration empties
 * both lists. Switching asks the PBX first and touches the stored entries only after a positive
 * answer. The relay code tests for its manager and looks the relay up again after a wait, because
 * either may be gone by then.
 */
#include "feature_handling/pbx_setup_managers.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "feature_handling/pbx_web_api.h"
#include "helper/json_helper.h"
#include "logging/logger.h"
#include "runtime/async.h"

namespace feature_handling {
namespace {

using namespace std::chrono_literals;

const logging::Logger kRelaisLog("RelaisManager");
const logging::Logger kConfigLog("ConfigManager");

// The PBX is only ever asked to switch a relay on; the return to off after this time is set
// locally, without a query.
constexpr auto kRelaisOnTime = 5s;

// A member that is an int; a larger number is no id of ours (read as int it
// would name another relay or configuration).
std::optional<int> intMember(const Json& map, const char* key) {
  auto it = map.find(key);
  return it == map.end() ? std::nullopt : helper::jsonInteger<int>(*it);
}
// contains() has to come first: operator[] on a const Json must not be given a key that is
// missing.
bool isText(const Json& map, const char* key) { return map.contains(key) && map[key].is_string(); }

}  // namespace

// ---- relays ----

RelaisManager& RelaisManager::instance() {
  thread_local RelaisManager manager;
  return manager;
}

// 2 is the number of RelaisEventType kinds; a new kind needs a larger number here.
RelaisManager::RelaisManager() : Notifier(Notifier::oneCbPerEvtType(2)) {
  listenForRegState([this] { updateRelaisList().ignoreError(); }, [this] { clearList(); });
}

RelaisManager::~RelaisManager() { *alive_ = false; }

// Without an object or an int id the first test already fails, so the later lookups never run on
// another JSON type. An identnummer that is no string is kept as its JSON text: 17 becomes "17".
// The state stays unknown, since the answer is not asked for one.
std::optional<Relais> RelaisManager::relaisFromMap(const Json& map) {
  const std::optional<int> id = map.is_object() ? intMember(map, "id") : std::nullopt;
  const std::optional<int> modus = map.is_object() ? intMember(map, "modus") : std::nullopt;
  if (!id || !isText(map, "name") || !map.contains("identnummer") || !modus) {
    kRelaisLog.warning("relaisFromMap failed");
    return std::nullopt;
  }
  Relais r;
  r.id = *id;
  r.name = map["name"].get<std::string>();
  const Json& ident = map["identnummer"];
  r.identnummer = ident.is_string() ? ident.get<std::string>() : ident.dump();
  r.modus = *modus;
  return r;
}

// Asks a second time only when the first answer was no JSON array. An exception ends the reading
// at once, and every failure comes back as an empty list.
rt::Task<std::vector<Relais>> RelaisManager::getRelaisList() {
  kRelaisLog.fine("getRelaisList");
  PbxAnswer answer;
  try {
    for (int attempt = 0; attempt < 2; attempt++) {
      auto reading = PbxWebApi::instance().getRelaisList();
      answer = co_await reading;
      const Json* json = answerJson(answer);
      if (json && json->is_array()) break;
    }
  } catch (const std::exception& e) {
    kRelaisLog.warning(std::string("error while getting relais list, ") + e.what());
    co_return std::vector<Relais>{};
  }
  const Json* json = answerJson(answer);
  const std::string* text = answerText(answer);
  if (answerIsNone(answer) || (json && json->empty()) || (text && text->empty())) {
    kRelaisLog.finer("emtpy list");
    co_return std::vector<Relais>{};
  }
  if (!json || !json->is_array()) {
    kRelaisLog.info("relais list has wrong format - return empty list");
    co_return std::vector<Relais>{};
  }
  std::vector<Relais> list;
  std::size_t read = 0;
  for (const Json& entry : *json) {
    // Tested before the entry is counted, so the entry that no longer fits belongs to those left
    // out. Malformed entries count as read but take no place: of 600 good ones 500 are kept and
    // 100 reported, while 510 with ten bad ones at the start give 500 and no warning.
    if (list.size() == kMaxRelais) break;
    read++;
    if (auto r = relaisFromMap(entry)) list.push_back(std::move(*r));
  }
  if (const std::size_t leftOut = json->size() - read; leftOut > 0) {
    kRelaisLog.warning("the relais list has more than " + std::to_string(kMaxRelais) + " relais, " +
                       std::to_string(leftOut) + " left out");
  }
  co_return list;
}

std::vector<Relais> RelaisManager::getFilteredRelaisList(std::vector<Relais> list) {
  kRelaisLog.fine("getFilteredRelaisList");
  std::vector<Relais> kept;
  for (auto& r : list) {
    if (r.modus != 1 && r.modus != 2 && r.modus != 5) continue;
    r.name = convertString(r.name);
    kept.push_back(std::move(r));
  }
  return kept;
}

// The pointer goes into relais_ and holds only until the list changes, so it must be fetched again
// after every co_await.
Relais* RelaisManager::find(int id) {
  auto it = std::find_if(relais_.begin(), relais_.end(), [id](const Relais& r) { return r.id == id; });
  return it == relais_.end() ? nullptr : &*it;
}

rt::Task<std::vector<Relais>> RelaisManager::updateRelaisList() {
  kRelaisLog.fine("updateRelaisList");
  std::weak_ptr<bool> alive = alive_;
  auto reading = getRelaisList();
  std::vector<Relais> fresh = getFilteredRelaisList(co_await reading);
  if (alive.expired()) co_return fresh;
  // With nothing to merge the fresh list is taken whole. An empty reading, which is also what a
  // failed one gives, therefore empties the current list.
  if (relais_.empty() || fresh.empty()) {
    relais_ = std::move(fresh);
  } else {
    // Looked up by id, not searched: the list is as long as the PBX makes it.
    std::unordered_map<int, std::size_t> places;
    // emplace keeps the first place when an id occurs twice.
    for (std::size_t i = 0; i < relais_.size(); i++) places.emplace(relais_[i].id, i);
    std::unordered_set<int> listed;
    for (const Relais& r : fresh) {
      listed.insert(r.id);
      if (auto place = places.find(r.id); place != places.end()) {
        Relais& kept = relais_[place->second];
        // The state is left alone on purpose: the fresh entry always says unknown, and copying it
        // would wipe the on state of a relay switched a moment ago.
        kept.name = r.name;
        kept.identnummer = r.identnummer;
        kept.modus = r.modus;
        notify({RelaisEventType::relaisChanged, kept});
      } else {
        // The place is noted before the push_back, while size() is still the new entry's index. A
        // repeated id later in the answer then updates this entry instead of adding another.
        places.emplace(r.id, relais_.size());
        relais_.push_back(r);
      }
    }
    // Removal waits until the merge is done, because erasing earlier would shift the indexes held
    // in places.
    std::erase_if(relais_, [&](const Relais& r) { return !listed.contains(r.id); });
  }
  if (!relais_.empty()) {
    // By modus, then by name: a door "Z" (1) comes before a light "A" (2). Equal entries keep
    // their order.
    std::stable_sort(relais_.begin(), relais_.end(), [](const Relais& a, const Relais& b) {
      return a.modus != b.modus ? a.modus < b.modus : a.name < b.name;
    });
  }
  notify({RelaisEventType::listChanged, std::nullopt});
  co_return relais_;
}

rt::Task<bool> RelaisManager::setRelaisStatus(Relais relais) {
  kRelaisLog.fine("setRelaisStatus");
  std::weak_ptr<bool> alive = alive_;
  if (!find(relais.id)) {
    kRelaisLog.fine("set relais status failed");
    co_return false;
  }
  auto switching = PbxWebApi::instance().switchRelais(relais.id);
  PbxAnswer answer = co_await switching;
  // The list may have been read anew or cleared during the request, so the relay is searched
  // again; the pointer is then used without a further wait.
  Relais* kept = alive.expired() ? nullptr : find(relais.id);
  if (!kept || !answerSuccessful(answer)) {
    kRelaisLog.fine("set relais status failed");
    co_return false;
  }
  kept->state = FeatureState::on;
  notify({RelaisEventType::relaisChanged, *kept});
  const int id = relais.id;
  // The timer captures the id and no pointer, since the entry may move or vanish within the five
  // seconds. If it is gone, nothing happens.
  rt::startTimer(kRelaisOnTime, [this, alive, id] {
    if (alive.expired()) return;
    Relais* r = find(id);
    if (!r) return;
    r->state = FeatureState::off;
    kRelaisLog.finer("reset relais status of id " + std::to_string(id) + " to " + featureStateName(r->state));
    notify({RelaisEventType::relaisChanged, *r});
  });
  kRelaisLog.finer("set relais status of id " + std::to_string(id) + " to true");
  co_return true;
}

void RelaisManager::clearList() {
  relais_.clear();
  notify({RelaisEventType::listChanged, std::nullopt});
}

// ---- configurations ----

ConfigManager& ConfigManager::instance() {
  thread_local ConfigManager manager;
  return manager;
}

// 3 is the number of PbxConfigsEventTypes kinds. Both reads start without waiting for each other,
// so their events can come in either order.
ConfigManager::ConfigManager() : Notifier(Notifier::oneCbPerEvtType(3)) {
  listenForRegState(
      [this] {
        getAutoConfig().ignoreError();
        getConfigList().ignoreError();
      },
      [this] { clearConfigList(); });
}

ConfigManager::~ConfigManager() = default;

// identnummer must be present as text for the entry to be accepted, although PbxConfig does not
// keep it.
std::optional<PbxConfig> ConfigManager::pbxConfigFromMap(const Json& map) {
  const std::optional<int> id = map.is_object() ? intMember(map, "id") : std::nullopt;
  if (!id || !isText(map, "bezeich") || !isText(map, "identnummer") || !map.contains("current") ||
      !map["current"].is_boolean()) {
    kConfigLog.warning("PbxConfigFromMap failed");
    return std::nullopt;
  }
  return PbxConfig{*id, map["bezeich"].get<std::string>(), map["current"].get<bool>()};
}

rt::Task<std::vector<PbxConfig>> ConfigManager::getConfigList() {
  auto reading = PbxWebApi::instance().getSysConfigs();
  PbxAnswer answer = co_await reading;
  const Json* list = answerJson(answer);
  // One entry that is no object discredits the whole answer, and configs_ stays as it was. An
  // object with wrong members is merely skipped further down. An empty array is valid and empties
  // the list.
  if (!list || !list->is_array() ||
      !std::all_of(list->begin(), list->end(), [](const Json& e) { return e.is_object(); })) {
    kConfigLog.warning("failure getting system configs");
    co_return std::vector<PbxConfig>{};
  }
  std::vector<PbxConfig> configs;
  std::size_t read = 0;
  for (const Json& entry : *list) {
    if (configs.size() == kMaxConfigs) break;
    read++;
    if (auto c = pbxConfigFromMap(entry)) configs.push_back(std::move(*c));
  }
  if (const std::size_t leftOut = list->size() - read; leftOut > 0) {
    kConfigLog.warning("the config list has more than " + std::to_string(kMaxConfigs) + " configs, " +
                       std::to_string(leftOut) + " left out");
  }
  configs_ = configs;
  notify({PbxConfigsEventTypes::configListChange, std::nullopt, false});
  co_return configs;
}

// Returns nullopt on an unusable answer and leaves autoSwitch_ untouched. Listeners hear only of a
// difference: a first answer of false matches the initial value and sends no event.
rt::Task<std::optional<bool>> ConfigManager::getAutoConfig() {
  auto reading = PbxWebApi::instance().getAutoSwitch();
  PbxAnswer answer = co_await reading;
  const Json* map = answerJson(answer);
  if (!map || !map->is_object()) {
    kConfigLog.warning("Failed to get system autoswitch config");
    co_return std::nullopt;
  }
  if (!map->contains("autoswitch")) {
    kConfigLog.warning("AutoSwitch Map from pbx failure");
    co_return std::nullopt;
  }
  const Json& value = (*map)["autoswitch"];
  if (!value.is_boolean()) {
    // null, and any other type than a JSON boolean.
    kConfigLog.warning("Value of autoswitch failure");
    co_return std::nullopt;
  }
  const bool on = value.get<bool>();
  if (on != autoSwitch_) {
    autoSwitch_ = on;
    notify({PbxConfigsEventTypes::autoSwitchChange, std::nullopt, on});
  }
  co_return on;
}

rt::Task<bool> ConfigManager::setConfig(PbxConfig config) {
  auto setting = PbxWebApi::instance().enableConfig(config.id);
  PbxAnswer answer = co_await setting;
  const Json* map = answerJson(answer);
  // An object without "successful" counts as accepted; if the member is there it must be the
  // boolean true. So {} passes, while false and the number 1 are refused.
  const bool refused = map && map->is_object() && map->contains("successful") &&
                       !((*map)["successful"].is_boolean() && (*map)["successful"].get<bool>());
  if (!map || !map->is_object() || refused) {
    kConfigLog.warning("failure to enable config " + std::to_string(config.id));
    co_return false;
  }
  // One pass sets the new current entry and clears the old one, so two different ids are never
  // current together.
  for (auto& c : configs_) c.current = c.id == config.id;
  config.current = true;
  notify({PbxConfigsEventTypes::configChange, config, autoSwitch_});
  co_return true;
}

rt::Task<bool> ConfigManager::setAutoConfig(bool value) {
  // False means that nothing was switched, which includes asking for the value already held; no
  // request is sent then.
  if (value == autoSwitch_) co_return false;
  auto setting = PbxWebApi::instance().setAutoCfgSwitch(value);
  PbxAnswer answer = co_await setting;
  if (answerIsNone(answer)) {
    kConfigLog.warning("failure to switch autoconfig");
    co_return false;
  }
  if (!answerSuccessful(answer)) co_return false;
  autoSwitch_ = !autoSwitch_;
  notify({PbxConfigsEventTypes::autoSwitchChange, std::nullopt, autoSwitch_});
  co_return true;
}

// autoSwitch_ survives the clearing, so after the next registration getAutoConfig() reports it
// only if the PBX's value differs.
void ConfigManager::clearConfigList() {
  configs_.clear();
  notify({PbxConfigsEventTypes::configListChange, std::nullopt, false});
}

}  // namespace feature_handling
