#pragma once
// The notice model: what a notice is about, the texts notices are made of and
// the tracking of the notices currently on screen, one per type.
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "runtime/task.h"

namespace notifications {

// The order is fixed: the main page maps a tapped type to a screen by it,
// and the names travel in notification payloads.
enum class NotificationType { register_, call, missedCall, message, voicemail, other };

constexpr std::array<NotificationType, 6> kAllNotificationTypes{
    NotificationType::register_, NotificationType::call,      NotificationType::missedCall,
    NotificationType::message,   NotificationType::voicemail, NotificationType::other};

// "register", "call", "missedCall", "message", "voicemail", "other".
std::string notificationTypeName(NotificationType type);
std::optional<NotificationType> notificationTypeFromName(const std::string& name);

// An action function gets the text the user typed into the action (absent
// for plain buttons); true means the notice is finished and no longer tracked.
using ActionCallback = std::function<bool(const std::optional<std::string>& input)>;

class AppNotice {
 public:
  AppNotice(std::string id, NotificationType type) : id(std::move(id)), type(type) {}
  virtual ~AppNotice() = default;
  virtual std::string toString() const { return "Id: " + id; }

  // The decimal form of the numeric desktop notification id.
  std::string id;
  NotificationType type;
  std::map<std::string, ActionCallback> callbacks;
};
using AppNoticePtr = std::shared_ptr<AppNotice>;

// The eleven texts of the notices. Templates keep their placeholders until
// the fillers below replace every occurrence, by plain substitution; a
// name ({remote}) goes in as `helper::insertedText` puts it into a text.
struct LocalizedMessages {
  std::string actionDecline = "decline";
  std::string actionAnswer = "answer";
  std::string newMessageFromTemplate = "message from {remote}";
  std::string newMessagesFromTemplate = "{unreadMessages} messages from {remote}";
  std::string newMessagesInXChatsTemplate = "{unreadMessages} messages in {unreadChats} chats";
  std::string callFromTemplate = "call from {remote}";
  std::string registrationFailed = "registration failed";
  std::string missedCall = "call missed";
  std::string missedCallsNotification = "missed calls";
  std::string notificationVoicemail = "new voicemail";
  std::string notificationVoicemails = "new voicemails";

  std::string callFrom(const std::string& remote) const;
  std::string newMessageFrom(const std::string& remote) const;
  std::string newMessagesFrom(const std::string& unreadMessages, const std::string& remote) const;
  std::string newMessagesInXChats(const std::string& unreadMessages, const std::string& unreadChats) const;
};

class NotificationManagerInterface {
 public:
  NotificationManagerInterface();
  virtual ~NotificationManagerInterface() = default;

  // Stores the texts.
  virtual rt::Task<void> init(LocalizedMessages messages);
  // Replaces the texts; later notices use them.
  void setLocale(LocalizedMessages messages) { messages_ = std::move(messages); }
  const LocalizedMessages& messages() const { return messages_; }

  // Tracks the notice under its type, replacing the entry of that type.
  void add(AppNoticePtr notice);
  // Clears the entry of the notice's type, whichever notice it holds.
  void remove(const AppNotice& toRemove);
  void remove(NotificationType type);
  AppNoticePtr getNotification(NotificationType type) const;
  // The first tracked notice with that id, in the order call, missedCall,
  // voicemail, message, register, other.
  AppNoticePtr getNotification(const std::string& id) const;

  // The tracking map as text for log lines: "{register: null, call: Id: 0, ...}".
  std::string describeTracked() const;

 protected:
  LocalizedMessages messages_;

 private:
  std::map<NotificationType, AppNoticePtr> tracked_;
};

}  // namespace notifications
