#pragma once
// Group login: the PBX groups extensions into call groups; the user logs in
// to or out of each of the extension's groups, for incoming calls (the
// group's calls ring here) and outgoing calls (calls leave under the group's
// number).
//
// GroupInfoManager (one in the main worker) keeps the group list of the web
// API ("app_group_logstate"), starts the groups that appear and stops those
// that vanish. GroupManager (one per group id, kept for the whole run)
// follows both directions of one group through feature-code subscriptions
// and switches them through the web API or by dialling the group codes.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "feature_handling/feature_handler.h"
#include "feature_handling/feature_state.h"
#include "helper/data_types.h"
#include "helper/json.h"
#include "pj/call_services.h"
#include "pj/types/named_uri.h"
#include "runtime/clock.h"
#include "runtime/task.h"

namespace feature_handling {

// "%23%238*" "41" (incoming) or "42" (outgoing), "1" on or "0" off, the
// group's number, "%23", the extension user.
std::string groupCode(bool incoming, bool on, const std::string& nr, const std::string& ext);
// "kommend" / "gehend" values: 0 off, 1 on, 2 fixedOn, anything else unknown.
FeatureState groupLoginState(const Json* value);

// Made in the worker, it becomes the calls' source of the outgoing group.
class GroupInfoManager : public ApiAndRegStateMixin {
 public:
  using ListListener = std::function<void(const std::vector<NnidJson>&)>;

  // The groups taken from one answer: as many as a user of a large PBX acts
  // on, each listed in the telephony settings. Each costs two subscriptions
  // and a block that the settings build anew at each change (5,000 take
  // most of a second), so the rest of a longer list is left out with one
  // warning and a line in the window (leftOut()).
  static constexpr std::size_t kMaxGroups = 5'000;

  static GroupInfoManager& instance();
  ~GroupInfoManager() override;

  // Reads the list; true when a list was read (and applied).
  rt::Task<bool> triggerFetch();
  bool exists(const std::string& grpId) const;
  // The entries in list order.
  const std::vector<NnidJson>& currentList() const { return list_; }
  std::optional<NnidJson> getById(const std::string& grpId) const;
  std::optional<Json> getJson(const std::string& grpId) const;
  // Groups of the last answer beyond kMaxGroups, not taken.
  std::size_t leftOut() const { return leftOut_; }

  // A new listener: the list is read, then the listener called once.
  void registerListChangeListener(CallbackKey key, ListListener listener);
  void unregisterStatusChangeListener(CallbackKey key);
  bool hasListListener(CallbackKey key) const;
  // Moves a status listener from the managers of vanished entries to those
  // of new entries (called once there).
  static void doDiffRegistration(const std::vector<NnidJson>& newList, const std::vector<NnidJson>& oldList,
                                 CallbackKey key, const std::function<void()>& listener);

  // Takes over a new list (unique grpIds, in order): vanished groups are
  // stopped, new ones started; one that cannot start is left out so that
  // the next read tries it again. `leftOut`: the groups of the answer beyond
  // kMaxGroups. List listeners hear of any change of either.
  void apply(std::vector<NnidJson> list, std::size_t leftOut = 0);
  void stopMonitoring() { apply({}); }

 private:
  GroupInfoManager();
  const NnidJson* find(const std::string& grpId) const;
  void reindex();

  std::vector<NnidJson> list_;
  std::size_t leftOut_ = 0;
  // grpId to its place in list_.
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<std::pair<CallbackKey, ListListener>> listeners_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class GroupManager;

// One direction of one group.
class GroupHandler {
 public:
  GroupHandler(GroupManager& manager, bool incoming, FeatureState state);
  ~GroupHandler();
  GroupHandler(const GroupHandler&) = delete;
  GroupHandler& operator=(const GroupHandler&) = delete;

  bool incoming() const { return incoming_; }
  FeatureState state() const { return state_; }
  void setState(FeatureState state) { state_ = state; }
  FeatureHandler* featureHandler() const { return handler_.get(); }

  void subscribe();
  void unsubscribe();
  void onNewState(FeatureState state);
  void getStateFromWebApi();

 private:
  GroupManager& manager_;
  bool incoming_;
  FeatureState state_;
  std::unique_ptr<FeatureHandler> handler_;
  rt::Timer turnTimer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class GroupManager : public MonitoringMixin {
 public:
  using States = std::pair<FeatureState, FeatureState>;  // incoming, outgoing

  // The group's manager, made on first use; null when grpId is not listed.
  static GroupManager* fetch(const std::string& grpId);
  // The manager made earlier, or null.
  static GroupManager* existing(const std::string& grpId);
  // The first listed group logged in for outgoing calls.
  static std::optional<NnidJson> getOutgoing();
  // Its number as a dialled address, its name as display name.
  static std::optional<pj::NamedUri> getOutgoingUri();

  ~GroupManager();

  const std::string& grpId() const { return grpId_; }
  const std::string& nr() const { return nr_; }
  FeatureState get(bool incoming) const;
  bool isLoggedIn(bool incoming) const;
  bool isUnknown() const;
  std::optional<NnidJson> getInfo() const;
  bool webApiStates() const { return webApiStates_; }
  void setWebApiStates(bool value) { webApiStates_ = value; }
  GroupHandler* handler(bool incoming) const { return incoming ? incoming_.get() : outgoing_.get(); }

  // Switches, showing the turning state first.
  void requestChange(bool incoming, bool on);
  // Switches without a turning state.
  void requestToTurn(bool incoming, bool on);
  // True when started (web API ready, registered and booted).
  bool startMonitoring();
  // Both handlers unsubscribed and dropped (the group left the list).
  void dropHandlers();
  static States processJson(const std::optional<Json>& map);
  void onHttpStateUpdate(States states);
  States acquireInOutFromWebApi() const;

 private:
  explicit GroupManager(std::string grpId, std::string nr);

  std::string grpId_;
  std::string nr_;
  std::unique_ptr<GroupHandler> incoming_;
  std::unique_ptr<GroupHandler> outgoing_;
  bool webApiStates_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// What an outgoing call asks: GroupManager::getOutgoingUri.
class OutgoingGroupFromLogin : public pj::OutgoingGroupSource {
 public:
  std::optional<pj::NamedUri> getOutgoingUri() override { return GroupManager::getOutgoingUri(); }
};

}  // namespace feature_handling
