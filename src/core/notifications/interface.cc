/*
 * Holds the current notice of each type in `tracked_` and fills the text templates that the
 * notices show. The constructor gives the types their empty slots; `add` fills a slot, `remove`
 * empties it, and the lookups by type or id read it. The templates arrive through `init`, so it
 * has to run before texts are taken from `messages_`.
 */
#include "notifications/interface.h"

#include "helper/shown_text.h"
#include "helper/string_utils.h"
#include "logging/logger.h"

namespace notifications {

namespace {
const logging::Logger kLog("NotificationManagerInterface");

using helper::StringUtils;

// The id search order.
constexpr std::array<NotificationType, 6> kIdSearchOrder{
    NotificationType::call,    NotificationType::missedCall, NotificationType::voicemail,
    NotificationType::message, NotificationType::register_,  NotificationType::other};
}  // namespace

std::string notificationTypeName(NotificationType type) {
  switch (type) {
    case NotificationType::register_: return "register";
    case NotificationType::call: return "call";
    case NotificationType::missedCall: return "missedCall";
    case NotificationType::message: return "message";
    case NotificationType::voicemail: return "voicemail";
    case NotificationType::other: return "other";
  }
  return "other";
}

// Tries each type's name in turn, so the two mappings cannot drift apart. The match is exact:
// "missedCall" is found, "missedcall" gives nullopt rather than `other`.
std::optional<NotificationType> notificationTypeFromName(const std::string& name) {
  for (NotificationType type : kAllNotificationTypes) {
    if (notificationTypeName(type) == name) return type;
  }
  return std::nullopt;
}

// The caller's or sender's name goes in as every name put into a text
// does: a right-to-left override in it would turn the template's words
// round, and a right-to-left name set the direction of the whole title.
std::string LocalizedMessages::callFrom(const std::string& remote) const {
  return StringUtils::replaceAll(callFromTemplate, "{remote}", helper::insertedText(remote));
}

std::string LocalizedMessages::newMessageFrom(const std::string& remote) const {
  return StringUtils::replaceAll(newMessageFromTemplate, "{remote}", helper::insertedText(remote));
}

std::string LocalizedMessages::newMessagesFrom(const std::string& unreadMessages, const std::string& remote) const {
  // The number goes in first and the name last: a sender named "{unreadMessages}" would otherwise
  // have that text replaced by the count.
  std::string text = StringUtils::replaceAll(newMessagesFromTemplate, "{unreadMessages}", unreadMessages);
  return StringUtils::replaceAll(text, "{remote}", helper::insertedText(remote));
}

std::string LocalizedMessages::newMessagesInXChats(const std::string& unreadMessages,
                                                   const std::string& unreadChats) const {
  std::string text = StringUtils::replaceAll(newMessagesInXChatsTemplate, "{unreadMessages}", unreadMessages);
  return StringUtils::replaceAll(text, "{unreadChats}", unreadChats);
}

NotificationManagerInterface::NotificationManagerInterface() {
  // The lookups use `at`, which throws for an absent key, so each type needs a slot even while it
  // has no notice.
  for (NotificationType type : kAllNotificationTypes) tracked_[type] = nullptr;
}

rt::Task<void> NotificationManagerInterface::init(LocalizedMessages messages) {
  messages_ = std::move(messages);
  co_return;
}

// `notice` must not be null. It takes the place of an earlier one of its type, without `dismiss`
// being called on that one.
void NotificationManagerInterface::add(AppNoticePtr notice) {
  NotificationType type = notice->type;
  tracked_[type] = std::move(notice);
  kLog.finest("add notification: " + describeTracked());
}

// Goes by type alone: the slot is emptied even when it holds another notice than the one passed.
void NotificationManagerInterface::remove(const AppNotice& toRemove) { remove(toRemove.type); }

void NotificationManagerInterface::remove(NotificationType type) {
  tracked_[type] = nullptr;
  kLog.finest("remove notification: " + describeTracked());
}

AppNoticePtr NotificationManagerInterface::getNotification(NotificationType type) const {
  return tracked_.at(type);
}

AppNoticePtr NotificationManagerInterface::getNotification(const std::string& id) const {
  // If two types hold the same id, the earlier in this order wins, so a call comes before a missed
  // call.
  for (NotificationType type : kIdSearchOrder) {
    const AppNoticePtr& notice = tracked_.at(type);
    if (notice && notice->id == id) return notice;
  }
  return nullptr;
}

std::string NotificationManagerInterface::describeTracked() const {
  std::string text = "{";
  for (NotificationType type : kAllNotificationTypes) {
    if (text.size() > 1) text += ", ";
    const AppNoticePtr& notice = tracked_.at(type);
    text += notificationTypeName(type) + ": " + (notice ? notice->toString() : "null");
  }
  return text + "}";
}

}  // namespace notifications
