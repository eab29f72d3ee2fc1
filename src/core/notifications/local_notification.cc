/*
 * Builds the desktop notices, hands them to the notification facility and turns the desktop's
 * responses back into taps and callbacks. A create method picks the texts and passes them to
 * `make`, which chooses the id and bounds the texts; `show` then displays the notice and enters it
 * in the tracking map. That map is the shared state: it decides the next call id, and `onResponse`
 * looks up the id from the payload in it. From there a body click goes to the tap function, or
 * waits in `pendingTap_`, and a button goes to the notice's callbacks. `init` must run first,
 * since it gives the facility the response handler.
 */
#include "notifications/local_notification.h"

#include <glib.h>

#include "helper/shown_text.h"
#include "helper/string_utils.h"
#include "logging/logger.h"
#include "runtime/worker.h"

namespace notifications {

namespace {
const logging::Logger kLog("local_notification");

// A small non-negative decimal text, as our ids are.
std::optional<int> parseId(const std::string& text) {
  // Nine digits at most keep `std::stoi` in range: 999999999 fits a 32-bit int, while a ten-digit
  // text could exceed it and throw.
  if (text.empty() || text.size() > 9) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::stoi(text);
}

// The formatted text is copied before `g_free` releases it. Formatting can yield null, which
// becomes an empty string here.
std::string localTimeNow() {
  GDateTime* now = g_date_time_new_now_local();
  gchar* text = g_date_time_format(now, "%Y-%m-%d %H:%M:%S.%f");
  std::string result = text ? text : "";
  g_free(text);
  g_date_time_unref(now);
  return result;
}

std::string orNull(const std::optional<std::string>& text) { return text ? *text : "null"; }

// Absent fields are written as "null", so the log tells a missing action id or payload from an
// empty one.
std::string describeResponse(const NotificationResponse& response) {
  return localTimeNow() + ": id=" + std::to_string(response.id) + " actionId=" + orNull(response.actionId) +
         " type=" + responseTypeName(response.type) + " payload=" + orNull(response.payload);
}
}  // namespace

std::string responseTypeName(ResponseType type) {
  return type == ResponseType::selectedNotification ? "selectedNotification" : "selectedNotificationAction";
}

LocalNotification::LocalNotification(LocalNotificationManager& manager, std::string id, NotificationType type,
                                     std::string title, std::string body, NotificationDetails details)
    : AppNotice(std::move(id), type),
      title(std::move(title)),
      body(std::move(body)),
      details(std::move(details)),
      manager_(manager) {}

// Message notice 3 gives "3:show:message". `onResponse` reads the id from the first part, and
// `onBodyClick` falls back on the type in the third when the notice is no longer tracked, so the
// order of the parts must stay.
std::string LocalNotification::payload() const { return id + ":show:" + notificationTypeName(type); }

void LocalNotification::show() {
  // Ids from `make` always parse; any other text that is not a short decimal is shown under id 0.
  int numericId = parseId(id).value_or(0);
  // Read before the notice is added below, otherwise it would always be true. It only chooses the
  // log wording.
  bool updating = manager_.getNotification(type) != nullptr;
  kLog.finer(std::string(updating ? "Updateting" : "Showing") + " notification from type " +
             notificationTypeName(type) + " with id " + id);
  if (type == NotificationType::missedCall) {
    auto old = std::dynamic_pointer_cast<LocalNotification>(manager_.getNotification(NotificationType::missedCall));
    // The older notice has to go before the new one is shown: both may carry the same id, and a
    // later cancel would withdraw the new one. The identity check lets the same notice be shown
    // again without dismissing itself first.
    if (old && old.get() != this) old->dismiss();
    // This notice took the call notice's id and replaces it on the desktop.
    manager_.remove(NotificationType::call);
  }
  // Tracking comes after the display call, so a notice whose display throws is not entered.
  // `shared_from_this` needs a notice owned by a shared pointer, as `make` returns it.
  manager_.facility().show(numericId, title, body, details, payload());
  manager_.add(shared_from_this());
}

void LocalNotification::dismiss() {
  kLog.finer("Dismissing notification with id " + id);
  if (auto numericId = parseId(id)) {
    // A failed cancel is only logged, so that the notice still leaves the tracking map below.
    try {
      manager_.facility().cancel(*numericId);
    } catch (const std::exception& error) {
      kLog.info(std::string("Notification cancel failed, ") + error.what());
    }
  }
  // The map may hold the last shared pointer to this notice, so no member may be touched after
  // this call.
  manager_.remove(*this);
}

LocalNotificationManager::LocalNotificationManager(std::shared_ptr<NotificationFacility> facility,
                                                   std::optional<std::filesystem::path> assetDir)
    : facility_(std::move(facility)), assetDir_(std::move(assetDir)) {}

rt::Task<void> LocalNotificationManager::init(LocalizedMessages messages) {
  kLog.finer("Starting initialization of local_notification.");
  // The texts are stored before the wait below, so notices can already be created with them while
  // the facility is still starting.
  messages_ = std::move(messages);
  std::optional<std::string> icon;
  std::error_code ec;
  // With an error code passed in, a missing or unreadable folder gives false instead of an
  // exception, and the icon stays unset.
  if (assetDir_ && std::filesystem::is_directory(*assetDir_, ec)) icon = (*assetDir_ / kAppIconAsset).string();
  // The manager owns the facility, so a handler holding a shared pointer would keep both alive if
  // the facility stores it. The manager must itself be owned by a shared pointer, or this weak
  // pointer is empty and responses are dropped.
  std::weak_ptr<LocalNotificationManager> weak = weak_from_this();
  ResponseHandler handler = [weak](const NotificationResponse& response) {
    if (auto self = weak.lock()) self->onResponse(response);
  };
  auto ready = facility_->initialise(kDefaultActionLabel, icon, std::move(handler));
  co_await ready;
  kLog.finer("Finished initialization of local_notification.");
}

// Call ids alternate through the tracking map. The first call gets 0 and its missed-call notice
// takes over that 0; the next call sees a missed call under "0" and gets 1, so the older notice
// stays visible while it rings. If that call is missed too, its notice takes 1 and the following
// call gets 0 again.
int LocalNotificationManager::typeId(NotificationType type) const {
  switch (type) {
    case NotificationType::call: {
      AppNoticePtr missed = getNotification(NotificationType::missedCall);
      return missed && missed->id != "1" ? 1 : 0;
    }
    case NotificationType::missedCall: {
      AppNoticePtr call = getNotification(NotificationType::call);
      // With no call tracked there is no notice to replace, so the missed call starts at 0.
      if (!call) return 0;
      return parseId(call->id).value_or(0);
    }
    case NotificationType::voicemail: return 2;
    case NotificationType::message: return 3;
    case NotificationType::register_: return 4;
    case NotificationType::other: return 9;
  }
  return 9;
}

LocalNotificationPtr LocalNotificationManager::make(NotificationType type, const char* logText, std::string title,
                                                   std::string body, NotificationDetails details) {
  std::string id = std::to_string(typeId(type));
  kLog.finer(logText + id);
  // The earlier missed-call notice is withdrawn when the new one is created, not when it is shown.
  // The id above is unaffected, as it depends on the tracked call alone.
  if (type == NotificationType::missedCall) dismiss(NotificationType::missedCall);
  // A sender's text or name of any length: the desktop shows a few lines.
  return std::make_shared<LocalNotification>(*this, id, type, helper::shortenLabelText(title),
                                             helper::boundText(body, helper::kNoticeBounds), std::move(details));
}

LocalNotificationPtr LocalNotificationManager::createCallNotification(const std::string& remote,
                                                                      const std::string& subtitle,
                                                                      ActionCallback answer, ActionCallback decline) {
  NotificationDetails details;
  details.expireTimeout = 0;
  // The first text of each pair is the action id that comes back in the response, and it must
  // equal the callback key set below, or `onAction` finds no function for the button. Only the
  // second text, the label, is translated.
  details.actions = {{"decline", messages_.actionDecline}, {"answer", messages_.actionAnswer}};
  auto notice = make(NotificationType::call, "Creating call-notification with id ", messages_.callFrom(remote),
                     subtitle, std::move(details));
  notice->callbacks["decline"] = std::move(decline);
  notice->callbacks["answer"] = std::move(answer);
  return notice;
}

LocalNotificationPtr LocalNotificationManager::createMissedCallNotification(int count, const std::string& caller,
                                                                            bool /*anonymous*/) {
  kLog.finest("createMissedCallNotification");
  // With the default texts a count of 3 gives "3 missed calls" and an empty body; a count of 1
  // gives "call missed" with the caller as body.
  std::string title = count < 2 ? messages_.missedCall : std::to_string(count) + " " + messages_.missedCallsNotification;
  std::string body = count < 2 ? caller : "";
  return make(NotificationType::missedCall, "Creating missed call-notification with id ", std::move(title),
              std::move(body), NotificationDetails{});
}

LocalNotificationPtr LocalNotificationManager::createMessageNotification(int unreadMessages, int unreadChats,
                                                                         const std::string& remote,
                                                                         const std::string& text) {
  // The single-message title is the fallback. With the default texts, 5 messages in 1 chat give "5
  // messages from" the remote and 5 in 2 chats give "5 messages in 2 chats"; a count of 1, or
  // several messages with a chat count of 0, keeps the title set here.
  std::string title = messages_.newMessageFrom(remote);
  if (unreadMessages > 1 && unreadChats == 1) {
    title = messages_.newMessagesFrom(std::to_string(unreadMessages), remote);
  } else if (unreadMessages > 1 && unreadChats > 1) {
    title = messages_.newMessagesInXChats(std::to_string(unreadMessages), std::to_string(unreadChats));
  }
  NotificationDetails details;
  details.category = "im.received";
  return make(NotificationType::message, "Creating message-notification with id ", std::move(title), text,
              std::move(details));
}

LocalNotificationPtr LocalNotificationManager::createRegisterNotification(int code, const std::string& text) {
  // The server's reason is cut before the code is added: the code shows.
  return make(NotificationType::register_, "Creating register-notification with id ", messages_.registrationFailed,
              helper::shortenLabelText(text, 200) + " (" + std::to_string(code) + ")", NotificationDetails{});
}

LocalNotificationPtr LocalNotificationManager::createVoicemailBoxNotification(int count,
                                                                              std::function<void()> /*callback*/) {
  // With the default texts a count of 1 gives "1 new voicemail" and 3 gives "3 new voicemails".
  std::string title =
      std::to_string(count) + " " + (count < 2 ? messages_.notificationVoicemail : messages_.notificationVoicemails);
  return make(NotificationType::voicemail, "Creating voicemnail-notification with id ", std::move(title), "",
              NotificationDetails{});
}

void LocalNotificationManager::dismiss(NotificationType type) {
  // Cancelling id 0 without a tracked notice would withdraw whatever holds
  // it now, a ringing call's notice included: nothing to withdraw then.
  AppNoticePtr notice = getNotification(type);
  if (!notice) return;
  if (auto numericId = parseId(notice->id)) facility_->cancel(*numericId);
  remove(type);
}

void LocalNotificationManager::dismissAll() {
  kLog.finer("Dismissing all notification");
  // Since the entries stay tracked, `typeId` still counts them: a missed call tracked under "0"
  // makes the next call take 1 even after this.
  facility_->cancelAll();
}

void LocalNotificationManager::setOnNotificationTap(TapFunction tap) {
  tap_ = std::move(tap);
  if (!pendingTap_) return;
  std::weak_ptr<LocalNotificationManager> weak = weak_from_this();
  // The delivery may run after the manager is gone, so it holds only a weak pointer.
  auto deliver = [weak] {
    if (auto self = weak.lock()) self->deliverPendingTap();
  };
  // On a worker the tap runs after the caller's current job, so the caller can finish its own
  // set-up first. Without a worker there is no queue, and the function runs inside this call.
  if (rt::Worker* worker = rt::Worker::current()) {
    worker->queueMicrotask(std::move(deliver));
  } else {
    deliver();
  }
}

void LocalNotificationManager::deliverPendingTap() {
  // Both are checked again because things may have changed since the delivery was queued: the
  // function may have been cleared, in which case the tap stays pending for the next one, or an
  // earlier delivery may have taken the tap.
  if (!pendingTap_ || !tap_) return;
  NotificationType type = *pendingTap_;
  // Emptied before the call, so that a tap function which sets a new function does not receive the
  // same tap twice.
  pendingTap_.reset();
  tap_(type);
}

void LocalNotificationManager::clearOnNotificationTap() { tap_ = nullptr; }

void LocalNotificationManager::onResponse(const NotificationResponse& response) {
  kLog.info("[NotifDiag] onDidReceiveNotificationResponse entered at " + describeResponse(response));
  std::vector<std::string> parts;
  if (response.payload) parts = helper::StringUtils::split(*response.payload, ":");
  // At least the id and one more part are needed; an absent payload leaves the list empty and ends
  // here too.
  if (parts.size() < 2) {
    kLog.warning("notification tap with unexpected payload: " + orNull(response.payload));
    return;
  }
  AppNoticePtr notice = getNotification(parts[0]);
  if (response.type == ResponseType::selectedNotification) {
    onBodyClick(response, parts, notice);
  } else {
    onAction(response, parts, notice);
  }
}

void LocalNotificationManager::onBodyClick(const NotificationResponse&, const std::vector<std::string>& parts,
                                           const AppNoticePtr& notice) {
  NotificationType type = NotificationType::other;
  if (notice) {
    // The tracked notice wins over the payload. A click carrying "0:show:call" after a missed call
    // took over id 0 opens the missed-call screen.
    type = notice->type;
  } else if (parts.size() < 3) {
    kLog.finest("notification tap: cannot determine type from old-format payload, skipping");
    return;
  } else {
    // A type name that is not known counts as `other`, so the click still leads somewhere.
    type = notificationTypeFromName(parts[2]).value_or(NotificationType::other);
  }
  if (!tap_) {
    kLog.finest("notification tap for " + notificationTypeName(type) +
                " arrived before callback registered, storing as pending");
    // There is room for one tap: a later one replaces it.
    pendingTap_ = type;
    return;
  }
  kLog.finest("show page with type " + notificationTypeName(type));
  tap_(type);
}

void LocalNotificationManager::onAction(const NotificationResponse& response, const std::vector<std::string>& parts,
                                        const AppNoticePtr& notice) {
  if (!notice) {
    std::string active = "{";
    for (NotificationType type : kAllNotificationTypes) {
      if (active.size() > 1) active += ", ";
      AppNoticePtr tracked = getNotification(type);
      active += notificationTypeName(type) + ": " + (tracked ? tracked->id : "null");
    }
    kLog.warning("[NotifDiag] no tracked notification found for id=" + parts[0] + " (active: " + active +
                 "}), falling back to notificationTapBackground");
    // The callbacks live in the notice itself, so without a tracked notice there is nothing to run
    // and the response is only logged.
    notificationTapBackground(response);
    return;
  }
  // A copy, so the running function stays valid even if it changes the notice's callbacks.
  ActionCallback callback;
  if (response.actionId) {
    auto found = notice->callbacks.find(*response.actionId);
    if (found != notice->callbacks.end()) callback = found->second;
  }
  kLog.fine(std::string("received notification response, callback: ") + (callback ? "function" : "null") +
            ", action: " + orNull(response.actionId));
  // An unknown action leaves the callback empty, and calling an empty `std::function` would throw.
  // A result of false keeps the notice tracked, so its buttons go on working; true ends the
  // tracking but does not cancel the desktop notice here.
  if (callback && callback(response.input)) remove(*notice);
}

void LocalNotificationManager::notificationTapBackground(const NotificationResponse& response) {
  kLog.info("[NotifDiag] notificationTapBackground entered at " + describeResponse(response));
  kLog.severe("notification(" + std::to_string(response.id) + ") not handled: action tapped: " +
              orNull(response.actionId) + " with payload: " + orNull(response.payload));
  if (response.input && !response.input->empty()) {
    kLog.severe("notification action tapped with input: " + *response.input);
  }
}

}  // namespace notifications
