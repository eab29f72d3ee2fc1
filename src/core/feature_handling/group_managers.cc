/*
 * Tracks the PBX's groups and the extension's login to each, separately for incoming and outgoing
 * calls. GroupInfoManager fetches the list and compares it with the one it holds; groups that went
 * lose their handlers, new ones start monitoring through their GroupManager. A GroupManager owns
 * one GroupHandler per direction, whose state follows a feature-code subscription, the web API's
 * answers and requested changes. Managers stay in a per-thread map once created, while handlers
 * come and go, so callbacks that outlast a handler go through the manager.
 */
#include "feature_handling/group_managers.h"

#include <algorithm>
#include <unordered_set>

#include "call/call_control_services.h"
#include "feature_handling/pbx_answer.h"
#include "feature_handling/pbx_web_api.h"
#include "helper/json_helper.h"
#include "helper/version_helper.h"
#include "logging/logger.h"

namespace feature_handling {
namespace {

using namespace std::chrono_literals;

const logging::Logger kLog("GroupLoginMngr");

constexpr auto kTurnDelay = 3s;
// Up to this version the maker's PBX switches outgoing login by code only.
const Version kLastCodeOnlyOutgoing{2, 4, 4, std::nullopt, std::nullopt};
// Stands in when the PBX version is not known. It compares above kLastCodeOnlyOutgoing, so an
// unknown version does not force dialling by code.
const Version kUnknownPbxVersion{999, 0, 0, std::nullopt, std::nullopt};

// Nothing here erases an entry, and the managers are held by pointer, so a GroupManager* stays
// valid while other groups are added.
std::map<std::string, std::unique_ptr<GroupManager>>& instances() {
  thread_local std::map<std::string, std::unique_ptr<GroupManager>> map;
  return map;
}

bool registeredAndBooted() {
  auto& cc = callControl();
  return cc.mode() == pj::Mode::registered && cc.bootCompleted();
}

// Entries of `a` not in `b` (grpId, name and nr compared), pointed to in
// `a`: copied with their JSON into sets and lists, a PBX's 5,000 groups
// took most of the main worker's turn at each answer.
std::vector<const NnidJson*> missingFrom(const std::vector<NnidJson>& a, const std::vector<NnidJson>& b) {
  struct Hash {
    std::size_t operator()(const NnidJson* e) const noexcept { return std::hash<NnidJson>()(*e); }
  };
  struct Same {
    bool operator()(const NnidJson* x, const NnidJson* y) const { return *x == *y; }
  };
  // Holds pointers but hashes and compares the entries behind them, so `b` must stay unchanged
  // while the set is in use. With ids 1, 2 in `a` and 2, 3 in `b`, the result is 1.
  std::unordered_set<const NnidJson*, Hash, Same> present;
  present.reserve(b.size());
  for (const auto& e : b) present.insert(&e);
  std::vector<const NnidJson*> out;
  for (const auto& e : a) {
    if (!present.contains(&e)) out.push_back(&e);
  }
  return out;
}

// The ids and numbers of `entries`, taken before the list they point into
// changes.
std::vector<std::pair<std::string, std::string>> idsAndNumbers(const std::vector<const NnidJson*>& entries) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(entries.size());
  for (const NnidJson* e : entries) out.emplace_back(e->grpId, e->nr);
  return out;
}

// One element of "app_group_logstate"; throws for a missing name or a
// number that is no text.
std::string idOf(const Json& element) {
  const Json& id = element.at("grpId");
  // An id sent as the number 7 and one sent as the text "7" both become "7" and name the same
  // group.
  return id.is_string() ? id.get<std::string>() : id.dump();
}

NnidJson entryFromJson(const Json& element) {
  NnidJson entry;
  entry.grpId = idOf(element);
  entry.name = convertString(element.at("name").get<std::string>());
  if (auto nr = element.find("nr"); nr != element.end()) entry.nr = nr->get<std::string>();
  entry.json = element;
  return entry;
}

}  // namespace

// Incoming, on, group number 600 and extension 12 give "%23%238*411600%2312": "41" for incoming,
// "1" for on, then the number. The off code differs only in the "0" after the direction.
std::string groupCode(bool incoming, bool on, const std::string& nr, const std::string& ext) {
  return std::string("%23%238*") + (incoming ? "41" : "42") + (on ? "1" : "0") + nr + "%23" + ext;
}

// A missing value, one that yields no integer and a number other than 0, 1 or 2 all count as
// unknown.
FeatureState groupLoginState(const Json* value) {
  const std::optional<int> number = value ? helper::jsonInteger<int>(*value) : std::nullopt;
  if (!number) return FeatureState::unknown;
  switch (*number) {
    case 0:
      return FeatureState::off;
    case 1:
      return FeatureState::on;
    case 2:
      return FeatureState::fixedOn;
    default:
      return FeatureState::unknown;
  }
}

// ---- the group list ----

GroupInfoManager& GroupInfoManager::instance() {
  thread_local GroupInfoManager manager;
  return manager;
}

GroupInfoManager::GroupInfoManager() {
  pj::CallServices::instance().groups = std::make_shared<OutgoingGroupFromLogin>();
  // The empty list is the run condition: a readiness change fetches only while no groups are held,
  // and loss of readiness stops only when there are some.
  listenForChanges([this] { triggerFetch().ignoreError(); }, [this] { stopMonitoring(); },
                   [this] { return list_.empty(); });
}

GroupInfoManager::~GroupInfoManager() = default;

rt::Task<bool> GroupInfoManager::triggerFetch() {
  auto request = PbxWebApi::instance().getGroups();
  // Taken before the wait, because the manager may be gone when the coroutine resumes. No member
  // may be used after co_await until this has been checked.
  std::weak_ptr<bool> alive = alive_;
  PbxAnswer answer = co_await request;
  if (alive.expired()) co_return false;
  const Json* list = answerJson(answer);
  if (!list || !list->is_array()) {
    kLog.info("failed to get list of groups via http: " + answerForLog(answer));
    co_return false;
  }
  // Ids are looked up, not searched: the list is as long as the PBX makes it.
  std::vector<NnidJson> entries;
  std::unordered_map<std::string, std::size_t> places;
  std::size_t leftOut = 0;
  // One malformed element discards the whole answer: entries is local, so list_ and its index stay
  // as they were and the caller gets false.
  try {
    for (const Json& element : *list) {
      const std::string id = idOf(element);
      if (auto place = places.find(id); place != places.end()) {
        // A repeated id keeps its first place but takes the later data: ids 1, 2, 1 give two
        // entries, the first built from the third element. This also holds once the limit is
        // reached, as the list does not grow.
        entries[place->second] = entryFromJson(element);
      } else if (entries.size() < kMaxGroups) {
        places.emplace(id, entries.size());
        entries.push_back(entryFromJson(element));
      } else {
        leftOut++;
      }
    }
  } catch (const std::exception& e) {
    kLog.finer("triggerFetch error, " + std::string(e.what()));
    co_return false;
  }
  if (leftOut > 0) {
    kLog.warning("the group list has more than " + std::to_string(kMaxGroups) + " groups, " +
                 std::to_string(leftOut) + " left out");
  }
  apply(std::move(entries), leftOut);
  co_return true;
}

bool GroupInfoManager::exists(const std::string& grpId) const { return find(grpId) != nullptr; }

// The pointer leads into list_ and ends with the next apply. Callers that keep the entry use the
// copies from getById or getJson.
const NnidJson* GroupInfoManager::find(const std::string& grpId) const {
  auto it = index_.find(grpId);
  return it == index_.end() ? nullptr : &list_[it->second];
}

// Has to follow every change to list_, since index_ stores positions and an erased entry shifts
// those behind it.
void GroupInfoManager::reindex() {
  index_.clear();
  for (std::size_t i = 0; i < list_.size(); i++) index_.emplace(list_[i].grpId, i);
}

std::optional<NnidJson> GroupInfoManager::getById(const std::string& grpId) const {
  const NnidJson* entry = find(grpId);
  if (!entry) return std::nullopt;
  return *entry;
}

std::optional<Json> GroupInfoManager::getJson(const std::string& grpId) const {
  const NnidJson* entry = find(grpId);
  if (!entry) return std::nullopt;
  return entry->json;
}

void GroupInfoManager::apply(std::vector<NnidJson> list, std::size_t leftOut) {
  // Both differences are taken while the old and the new list still exist. A renamed group is in
  // both: its old entry counts as obsolete and its new one as added.
  const auto obsolete = idsAndNumbers(missingFrom(list_, list));
  const auto added = idsAndNumbers(missingFrom(list, list_));
  const bool leftOutChanged = leftOut != leftOut_;
  leftOut_ = leftOut;
  // Replaced even if no difference was found: login states are not part of the comparison, and
  // getJson has to return the fresh ones. List and index must be in place before the loop over the
  // added groups, as GroupManager::fetch and startMonitoring look the group up here.
  list_ = std::move(list);
  reindex();
  kLog.fine("got " + std::to_string(obsolete.size()) + " obsolete element(s)");
  // Obsolete groups go first. For a renamed group, the other order would drop the handlers that
  // startMonitoring has just made.
  for (const auto& [grpId, nr] : obsolete) {
    if (GroupManager* manager = GroupManager::existing(grpId)) manager->dropHandlers();
  }
  kLog.fine("got " + std::to_string(added.size()) + " new element(s)");
  std::unordered_set<std::string> postponed;
  for (const auto& [grpId, nr] : added) {
    GroupManager* manager = GroupManager::fetch(grpId);
    if (!manager || !manager->startMonitoring()) {
      kLog.info("new element '" + nr + "' wasn't working, postponing");
      postponed.insert(grpId);
    }
  }
  if (!postponed.empty()) {
    // A group that could not start is taken out again, so the next fetch sees it as new and
    // retries. Left in the list, it would match the next answer and never be started.
    std::erase_if(list_, [&](const auto& x) { return postponed.contains(x.grpId); });
    reindex();
  }
  kLog.fine("got " + std::to_string(list_.size()) + " element(s) in total");
  if (obsolete.empty() && added.empty() && !leftOutChanged) return;
  // Listeners get copies of both lists, so they may unregister or cause another apply without
  // disturbing this round.
  const auto listeners = listeners_;
  const auto current = list_;
  for (const auto& [key, listener] : listeners) listener(current);
}

// A key already present is ignored, without a fetch or a call. A new listener is called once its
// fetch has ended, and if that fetch changes the list, apply has already called it too.
void GroupInfoManager::registerListChangeListener(CallbackKey key, ListListener listener) {
  auto has = [this, key] {
    return std::any_of(listeners_.begin(), listeners_.end(), [key](const auto& l) { return l.first == key; });
  };
  if (has()) return;
  listeners_.emplace_back(key, listener);
  auto read = triggerFetch();
  std::weak_ptr<bool> alive = alive_;
  read.onDone([this, alive, read, has, listener] {
    // A failed fetch is no reason to stay silent: the listener then gets the list as it is held.
    read.ignoreError();
    // alive comes first, because has() reads listeners_ through `this`. The second check covers a
    // listener unregistered during the fetch.
    if (alive.expired() || !has()) return;
    listener(list_);
  });
}

void GroupInfoManager::unregisterStatusChangeListener(CallbackKey key) {
  std::erase_if(listeners_, [key](const auto& l) { return l.first == key; });
}

void GroupInfoManager::doDiffRegistration(const std::vector<NnidJson>& newList, const std::vector<NnidJson>& oldList,
                                          CallbackKey key, const std::function<void()>& listener) {
  // Going from groups 1, 2 to 2, 3 removes the listener from 1, adds it to 3 and leaves 2 alone.
  // Removal comes first, since a renamed group is in both differences and would otherwise lose the
  // listener it was just given.
  for (const NnidJson* e : missingFrom(oldList, newList)) {
    if (GroupManager* manager = GroupManager::existing(e->grpId)) manager->unregisterStatusChangeListener(key);
  }
  for (const NnidJson* e : missingFrom(newList, oldList)) {
    if (GroupManager* manager = GroupManager::fetch(e->grpId)) manager->registerStatusChangeListener(key, listener);
  }
}

// ---- one direction ----

GroupHandler::GroupHandler(GroupManager& manager, bool incoming, FeatureState state)
    : manager_(manager), incoming_(incoming), state_(state) {}

GroupHandler::~GroupHandler() { turnTimer_.cancel(); }

void GroupHandler::subscribe() {
  if (handler_) {
    kLog.fine("ignoring subscription request, already subscribed");
    return;
  }
  // handler_ stays null when this fails, so a later call can still subscribe.
  if (!registeredAndBooted()) {
    kLog.info("unable to start a new subscription, registration not ready");
    return;
  }
  const std::string ext = callControl().identity().getExtensionUser();
  const std::string& nr = manager_.nr();
  handler_ = std::make_unique<FeatureHandler>("group " + nr + " " + (incoming_ ? "incoming" : "outgoing"), kLog.name(),
                                              groupCode(incoming_, false, nr, ext), groupCode(incoming_, true, nr, ext),
                                              9);
  std::weak_ptr<bool> alive = alive_;
  handler_->start(
      [this, alive](const pj::HeaderMap&, const Json& xml) {
        if (alive.expired()) return;
        if (!featureCodeIsOn(xml)) {
          // The code knows only on and off. A state of fixedOn therefore survives a report of on,
          // which would otherwise downgrade it, while turningOn and unknown become on.
          onNewState(FeatureState::off);
        } else if (state_ != FeatureState::on && state_ != FeatureState::fixedOn) {
          onNewState(FeatureState::on);
        }
      },
      [this, alive] {
        if (!alive.expired()) onNewState(FeatureState::unknown);
      });
}

// Leaves state_ as it is, unlike FwdHandler::unsubscribe; dropHandlers destroys this object right
// afterwards.
void GroupHandler::unsubscribe() {
  if (handler_) handler_->stop([](const pj::HeaderMap&, const Json&) {}, [] {});
}

void GroupHandler::onNewState(FeatureState state) {
  kLog.fine(std::string("onNewState ") + featureStateName(state));
  if (state == state_) {
    kLog.fine(std::string("onNewState ") + featureStateName(state) + " has not changed");
    return;
  }
  // Stored before the listeners run, so that those asking the manager already see the new state.
  state_ = state;
  turnTimer_.cancel();
  manager_.informListeners();
  if (state == FeatureState::turningOn || state == FeatureState::turningOff) {
    std::weak_ptr<bool> alive = alive_;
    // Resolves a turning state that no report has ended: if the handler still exists and no other
    // state came within 3 s, the web API is asked. Any change before that cancels the timer.
    turnTimer_ = rt::startTimer(kTurnDelay, [this, alive] {
      if (!alive.expired()) getStateFromWebApi();
    });
  }
}

void GroupHandler::getStateFromWebApi() {
  GroupManager* manager = GroupManager::existing(manager_.grpId());
  if (!manager || !manager->webApiStates()) return;
  auto read = GroupInfoManager::instance().triggerFetch();
  // The fetch may itself replace this handler through apply, so the callback captures the manager
  // and not `this`.
  read.onDone([manager, read] {
    bool ok = false;
    try {
      ok = read.result();
    } catch (const std::exception& e) {
      kLog.fine("re-reading groups failed, " + std::string(e.what()));
    }
    // The manager lives for the whole run; its handlers may not.
    manager->setWebApiStates(ok);
    // The result of the fetch is only a success flag; this group's states are read from the JSON
    // that apply has just stored.
    if (ok) manager->onHttpStateUpdate(GroupManager::processJson(GroupInfoManager::instance().getJson(manager->grpId())));
  });
}

// ---- one group ----

GroupManager* GroupManager::existing(const std::string& grpId) {
  auto it = instances().find(grpId);
  return it == instances().end() ? nullptr : it->second.get();
}

GroupManager* GroupManager::fetch(const std::string& grpId) {
  if (GroupManager* manager = existing(grpId)) return manager;
  // Only a group in the current list gets a manager, as its number comes from there. Callers have
  // to expect null for any other id.
  auto entry = GroupInfoManager::instance().getById(grpId);
  if (!entry) return nullptr;
  auto& slot = instances()[grpId];
  slot.reset(new GroupManager(grpId, entry->nr));
  return slot.get();
}

GroupManager::GroupManager(std::string grpId, std::string nr) : grpId_(std::move(grpId)), nr_(std::move(nr)) {
  // Without a number both handlers stay null. They are null after dropHandlers too, so code using
  // them has to check; get() then reports unknown.
  if (nr_.empty()) {
    kLog.severe("Group Login/out feature is compromised, missing phone number.");
    return;
  }
  incoming_ = std::make_unique<GroupHandler>(*this, true, FeatureState::unknown);
  outgoing_ = std::make_unique<GroupHandler>(*this, false, FeatureState::unknown);
}

GroupManager::~GroupManager() = default;

// The first match in list order wins if several groups are logged in for outgoing calls. A group
// still turning on does not count.
std::optional<NnidJson> GroupManager::getOutgoing() {
  for (const auto& entry : GroupInfoManager::instance().currentList()) {
    GroupManager* manager = fetch(entry.grpId);
    if (manager && manager->isLoggedIn(false)) return entry;
  }
  return std::nullopt;
}

std::optional<pj::NamedUri> GroupManager::getOutgoingUri() {
  auto entry = getOutgoing();
  if (!entry) return std::nullopt;
  const helper::IdentityParams params = callControl().identity().params();
  pj::NamedUri uri(entry->nr, &params);
  if (!entry->name.empty()) uri.displayName = entry->name;
  return uri;
}

FeatureState GroupManager::get(bool incoming) const {
  GroupHandler* h = handler(incoming);
  return h ? h->state() : FeatureState::unknown;
}

bool GroupManager::isLoggedIn(bool incoming) const {
  FeatureState state = get(incoming);
  return state == FeatureState::on || state == FeatureState::fixedOn;
}

bool GroupManager::isUnknown() const {
  // One unknown direction is enough, whereas FwdStdManager::isUnknown needs all of its cases
  // unknown.
  return get(true) == FeatureState::unknown || get(false) == FeatureState::unknown;
}

std::optional<NnidJson> GroupManager::getInfo() const { return GroupInfoManager::instance().getById(grpId_); }

bool GroupManager::startMonitoring() {
  if (!PbxWebApi::instance().isReady()) {
    kLog.severe(
        "cannot start group-monitoring, missing web-access (missing in settings->identity: apiPassword, extension, "
        "domain)");
    // A false from here makes GroupInfoManager::apply postpone the group until a later fetch.
    return false;
  }
  if (!registeredAndBooted()) {
    kLog.info("unable to start monitoring, registration not ready");
    return false;
  }
  States states = acquireInOutFromWebApi();
  // Both directions must be known for the web API to count as usable for this group; otherwise
  // requestToTurn dials the codes.
  webApiStates_ = states.first != FeatureState::unknown && states.second != FeatureState::unknown;
  // A group without a number has no codes to follow or dial.
  if (nr_.empty()) return true;
  // New handlers start with the states just read, and the listeners hear of them before the
  // subscriptions begin. subscribe() needs the registration that was checked above.
  incoming_ = std::make_unique<GroupHandler>(*this, true, states.first);
  outgoing_ = std::make_unique<GroupHandler>(*this, false, states.second);
  informListeners();
  incoming_->subscribe();
  outgoing_->subscribe();
  return true;
}

// The manager itself stays in the map with its number, and a later startMonitoring gives it new
// handlers.
void GroupManager::dropHandlers() {
  for (auto* slot : {&incoming_, &outgoing_}) {
    if (*slot) (*slot)->unsubscribe();
    slot->reset();
  }
}

GroupManager::States GroupManager::processJson(const std::optional<Json>& map) {
  if (!map || !map->is_object()) {
    kLog.info("failed to get group-setting via http: " + (map ? map->dump() : std::string("null")));
    return {FeatureState::unknown, FeatureState::unknown};
  }
  auto value = [&](const char* key) {
    auto it = map->find(key);
    return it == map->end() ? nullptr : &*it;
  };
  // The first value is incoming, the second outgoing: {"kommend": 2, "gehend": 0} gives fixedOn
  // and off. A missing key gives unknown for its direction only.
  return {groupLoginState(value("kommend")), groupLoginState(value("gehend"))};
}

GroupManager::States GroupManager::acquireInOutFromWebApi() const {
  return processJson(GroupInfoManager::instance().getJson(grpId_));
}

void GroupManager::onHttpStateUpdate(States states) {
  bool changed = false;
  // Sets both directions before telling the listeners once; onNewState would tell them after each.
  for (auto [h, state] : {std::pair{incoming_.get(), states.first}, std::pair{outgoing_.get(), states.second}}) {
    if (h && h->state() != state) {
      h->setState(state);
      changed = true;
    }
  }
  if (changed) informListeners();
}

void GroupManager::requestChange(bool incoming, bool on) {
  GroupHandler* h = handler(incoming);
  if (!h || matchesBoolish(h->state(), on)) return;
  kLog.info("requesting group " + nr_ + " to log" + (on ? "in" : "out") + " for " + (incoming ? "incom" : "outgo") +
            "ing calls.");
  // The turning state goes in before the request, so that whatever the PBX reports replaces it and
  // not the other way round. It also starts the 3 s re-read.
  h->onNewState(on ? FeatureState::turningOn : FeatureState::turningOff);
  requestToTurn(incoming, on);
}

void GroupManager::requestToTurn(bool incoming, bool on) {
  auto& cc = callControl();
  const Version version = cc.pbxVersion().value_or(kUnknownPbxVersion);
  // Codes are dialled if the web API failed, if it gave no states for this group, or for outgoing
  // login at isAtBastrion() up to version 2.4.4. There, 2.4.4 dials and 2.4.5 uses the web API;
  // incoming login is not bound to the version.
  const bool byCode = PbxWebApi::instance().webApiFailed() || !webApiStates_ ||
                      (!incoming && cc.isAtBastrion() && version <= Version::Other(kLastCodeOnlyOutgoing));
  if (byCode) {
    GroupHandler* h = handler(incoming);
    // With no handler or no subscription yet there is no code to dial, and the request ends here.
    if (FeatureHandler* code = h ? h->featureHandler() : nullptr) {
      code->doFeatureCall(on ? code->onCode() : code->offCode());
    }
    return;
  }
  auto request = PbxWebApi::instance().setGroupLogin(grpId_, incoming, on);
  std::weak_ptr<bool> alive = alive_;
  request.onDone([this, alive, request, incoming, on] {
    if (alive.expired()) return;
    PbxAnswer answer;
    try {
      answer = request.result();
    } catch (const std::exception& e) {
      kLog.fine("group login request failed, " + std::string(e.what()));
      return;
    }
    if (answerIsNone(answer)) {
      // Clearing the flag makes byCode true, so the call below dials the code and cannot come back
      // here. It stays cleared for later requests until a monitoring start or a re-read sets it
      // again.
      webApiStates_ = false;
      requestToTurn(incoming, on);
    } else if (const Json* map = answerJson(answer); map && map->is_object()) {
      // An object in the answer already holds the new states, so they are applied without waiting
      // for the re-read.
      onHttpStateUpdate(processJson(*map));
    }
  });
}

}  // namespace feature_handling

namespace feature_handling {

bool GroupInfoManager::hasListListener(CallbackKey key) const {
  for (const auto& [k, listener] : listeners_) {
    if (k == key) return true;
  }
  return false;
}

}  // namespace feature_handling
