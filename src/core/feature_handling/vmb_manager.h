#pragma once
// VmbManager: the main worker's view of the PBX's voicemail. It reads the
// boxes and messages through the web API, subscribes per box number to
// "message-summary" (counts) and "dialog" (a call being taken by the box,
// which the user may pick up), raises the new-voicemail notice, switches
// the own box and deletes messages. Started and stopped with the
// registration; the web API's readiness plays no part.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_listening.h"
#include "feature_handling/feature_handler.h"
#include "helper/dialog_parser.h"
#include "helper/json.h"
#include "helper/observe.h"
#include "helper/reg_state_mixin.h"
#include "runtime/task.h"

namespace pj {
class UiCall;
}

namespace feature_handling {

// Positions are the notifier's event kinds: never reorder.
enum class VmbChange { status, list, subscriptions };
// The value is the error flag.
using VmbEvent = ChangeEvent<VmbChange, bool>;
inline bool hasError(const VmbEvent& event) { return event.value; }

using Count = std::optional<std::int64_t>;
// Messages by their "id" as text: the PBX's ids are kept as written, also
// beyond 64 bits or with a fraction.
using MessageIds = std::set<std::string>;

// "Voice-Message: 2/5 (0/1)" -> 2 and 5; none for both without such a line.
// A line whose counts do not fit 64 bits gives no result: the notification
// is ignored and the counts stay. Linear in the body's length.
std::optional<std::pair<Count, Count>> parseMessageSummary(std::string_view body);

// A subscription of a box number that hands its NOTIFYs on as Args.
template <typename... Args>
class BoxSubscription : public LoggingSubscription {
 public:
  using Callback = std::function<void(Args...)>;
  BoxSubscription(const std::string& number, std::string name, std::string eventType);
  bool start(Callback onNotify, Terminated onTerminated) {
    onNotify_ = std::move(onNotify);
    return baseStart(std::move(onTerminated));
  }
  // The callbacks do nothing from here on.
  void stop() {
    onNotify_ = [](Args...) {};
    baseStop([] {});
  }

 protected:
  void deliver(Args... args) {
    if (!onNotify_) return;
    auto callback = onNotify_;
    callback(args...);
  }

 private:
  Callback onNotify_;
};

// The "message-summary" subscription of a box number: hands on the counts.
class VmbSubscription : public BoxSubscription<Count, Count> {
 public:
  explicit VmbSubscription(const std::string& number);
  void receivedNotify(const pj::HeaderMap& headers, const pj::SubscriptionBody& body) override;
};

// The "dialog" subscription of a box number: hands on the "dialog-info" map.
class BlfSubscription : public BoxSubscription<const Json&> {
 public:
  explicit BlfSubscription(const std::string& number);
  void receivedNotify(const pj::HeaderMap& headers, const pj::SubscriptionBody& body) override;
};

class VmbManager : public Notifier<VmbEvent>, public ConfigListeningMixin, public RegStateMixin {
 public:
  using Headers = std::map<std::string, std::vector<std::string>>;
  // The boxes taken from the PBX's list (two subscriptions each, like a
  // group's); the rest of a longer list is left out with one warning.
  static constexpr std::size_t kMaxBoxes = 500;
  // The messages of one box taken from the message list (by "boxid", as
  // the page groups them; at most kMaxBoxes boxes): ten times the usual
  // limit of a PBX's box (100), which no real box reaches. The rest of a
  // longer list is left out with one warning.
  static constexpr std::size_t kMaxMessagesPerBox = 1'000;

  // The main worker's instance, made on first use.
  static VmbManager& instance();
  ~VmbManager() override;
  // Completes once the identity has been read and the gating installed.
  rt::Task<void> started() const { return started_; }

  rt::Task<void> startMonitoring();
  rt::Task<void> stopMonitoring();
  // Re-reads the boxes and adjusts the subscriptions.
  rt::Task<void> updateVmbList();
  // Re-reads the message lists (two tries).
  rt::Task<void> updateVoicemailLists();
  rt::Task<void> setNewState(Count newCount, Count oldCount);

  // The subscriptions' callbacks.
  rt::Task<void> onMessageSummary(Count newCount, Count oldCount);
  rt::Task<void> onDialogNotify(Json dialogInfo);
  rt::Task<void> onTerminated();

  // Raises the new-voicemail notice for ids not announced before, unless
  // the window has the focus.
  void showNotification();

  rt::Task<bool> setVmbState(std::string boxId, bool activate);
  rt::Task<bool> deleteMessage(std::string boxId, std::string msgId);
  // {"Replaces": [...]} from the current dialog; empty without one.
  Headers getReplacesHeader() const;
  // Takes over the call at the own box: the new call, or null.
  rt::Task<std::shared_ptr<pj::UiCall>> pickUp();

  // The "id" of every new message; none while there is no list.
  std::optional<MessageIds> newMsgIds() const;
  // The list's length while it agrees with the last summary, else the
  // summary's new count, else 0.
  std::int64_t newVoicemailCount() const {
    if (newMessages_ && listsCurrent_) return static_cast<std::int64_t>(newMessages_->size());
    return newCount_.value_or(0);
  }
  bool pickable() const { return currentDialog_ && currentDialog_->callId && !currentDialog_->callId->empty(); }
  bool isMonitoring() const { return !vmbSubscriptions_.empty(); }

  const std::optional<std::vector<Json>>& vmbList() const { return vmbList_; }
  const std::optional<Json>& personalBox() const { return personalBox_; }
  // The own box's "id" as text; none while no own box with an id is known.
  std::optional<std::string> personalBoxId() const;
  const std::optional<std::vector<Json>>& newMessages() const { return newMessages_; }
  const std::optional<std::vector<Json>>& oldMessages() const { return oldMessages_; }
  Count newCount() const { return newCount_; }
  Count oldCount() const { return oldCount_; }
  bool listsCurrent() const { return listsCurrent_; }
  const std::optional<helper::Dialog>& currentDialog() const { return currentDialog_; }
  std::vector<std::string> vmbSubscriptions() const;
  std::vector<std::string> blfSubscriptions() const;
  const std::vector<std::string>& subscribedNumbers() const { return subscribedNumbers_; }
  const MessageIds& notifiedMsgIds() const { return notifiedMsgIds_; }
  bool monitoring() const { return monitoring_; }
  bool pbxNotifiesDeletion() const { return pbxNotifiesDeletion_; }

 protected:
  void onNewConfig(CfgCat cat, const ConfigValue& section) override;

 private:
  VmbManager();
  rt::Task<void> start();
  void startSubscription(const std::string& number);
  void stopSubscription(const std::string& number);
  void checkNewList(const Json* answer);
  bool deletionPending() const;

  std::optional<std::vector<Json>> vmbList_;
  std::optional<Json> personalBox_;
  std::optional<std::vector<Json>> newMessages_;
  std::optional<std::vector<Json>> oldMessages_;
  Count newCount_;
  Count oldCount_;
  bool listsCurrent_ = true;
  std::vector<std::string> subscribedNumbers_;
  std::map<std::string, std::unique_ptr<VmbSubscription>> vmbSubscriptions_;
  std::map<std::string, std::unique_ptr<BlfSubscription>> blfSubscriptions_;
  std::optional<helper::Dialog> currentDialog_;
  MessageIds notifiedMsgIds_;
  bool monitoring_ = false;
  std::optional<rt::Completer<bool>> pendingDeletion_;
  bool pbxNotifiesDeletion_ = false;
  rt::Task<void> started_;
  // Lets continuations that outlive the manager see that it is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace feature_handling
