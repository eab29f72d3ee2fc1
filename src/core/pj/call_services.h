#pragma once
// What the main worker's calls, the conference and the message store use of
// their neighbours, each behind a small interface:
//
//   CallControlLink     call control: requests to the SIP worker, the
//                       identity and telephony sections, the view context
//   NotificationManager desktop notifications (missed calls, messages,
//                       voicemail)
//   ContactsLookup      the contacts manager's lookups
//   OutgoingGroupSource the group logged in for outgoing calls
//   Toasts              banners over the main page
//
// CallServices::instance() holds the calling worker's services. Until the
// subsystems that own them set theirs, stand-ins answer: no contact, no
// group, notifications and toasts recorded (and logged) but not shown.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/identity.h"
#include "config/local_contact.h"
#include "config/telephony.h"
#include "helper/json.h"
#include "pj/types/named_uri.h"
#include "runtime/task.h"

namespace pj {

// The main page's context; screens derive their own. Its presence means a
// page can show banners.
class ViewContext {
 public:
  virtual ~ViewContext() = default;
};

class CallControlLink {
 public:
  virtual ~CallControlLink() = default;
  // A request map with key "what"; dropped (and logged) when it cannot go out.
  virtual void sendToPj(const Json& message) = 0;
  virtual const Identity& getIdentity() = 0;
  virtual const Telephony& getTelephony() = 0;
  // Null while no page is shown.
  virtual const ViewContext* viewContext() const = 0;
  virtual bool isMounted() const = 0;
  virtual void activateSpeaker(const std::string& uuid, bool active) = 0;
};

// One desktop notification.
class LocalNotification {
 public:
  virtual ~LocalNotification() = default;
  virtual void show() = 0;
  virtual void dismiss() = 0;
};

class NotificationManager {
 public:
  // Gets the action's optional text; answers whether it was handled.
  using ActionHandler = std::function<bool(const std::optional<std::string>&)>;
  virtual ~NotificationManager() = default;
  // A call notification with the actions "decline" and "answer"; not shown yet.
  virtual std::shared_ptr<LocalNotification> createCallNotification(const std::string& title, const std::string& body,
                                                                    ActionHandler onAnswer, ActionHandler onDecline) = 0;
  // The registration-failure notification; not shown yet.
  virtual std::shared_ptr<LocalNotification> createRegisterNotification(int code, const std::string& reason) = 0;
  // Replaces the previous missed-call notification. Below 2 the body is
  // the caller's name, else the title holds the count.
  virtual void createMissedCallNotification(int count, const std::string& callerName, bool nameless) = 0;
  virtual void createMessageNotification(int unreadMessages, int unreadChats, const std::string& name,
                                         const std::string& text) = 0;
  // Replaces the previous voicemail notification: `count` new messages;
  // `onTap` runs when it is tapped.
  virtual void createVoicemailBoxNotification(int count, std::function<void()> onTap) = 0;
};

// A contact as a call needs it.
class CallContact {
 public:
  virtual ~CallContact() = default;
  virtual std::string sourceType() const = 0;  // by name, for log lines
  // One of its numbers fully matches the text analysed as a number with the
  // area code added when needed (a SIP address matches by user and host).
  virtual bool hasAnalyzedNumber(const std::string& text) const = 0;
  virtual bool hasPhoto() const = 0;
  virtual std::optional<std::string> getTheName() const = 0;
  // The text of its first callable number.
  virtual std::optional<std::string> primaryNumber() const { return std::nullopt; }
  // Its local extension (the door intercom's settings among them).
  virtual std::optional<LocalContact> localPart() const { return std::nullopt; }
};
using CallContactPtr = std::shared_ptr<const CallContact>;

class ContactsLookup {
 public:
  virtual ~ContactsLookup() = default;
  // The international form of a number text (area code added when needed),
  // none when it is no phone number.
  virtual std::optional<std::string> analyzeNumber(const std::string& text) = 0;
  virtual CallContactPtr getContactByNumber(const std::string& number) = 0;
  virtual CallContactPtr findContactByUri(const NamedUri& uri) = 0;
};

class OutgoingGroupSource {
 public:
  virtual ~OutgoingGroupSource() = default;
  // The group logged in for outgoing calls, none when there is none.
  virtual std::optional<NamedUri> getOutgoingUri() = 0;
};

class Toasts {
 public:
  virtual ~Toasts() = default;
  // Shows `text` over the context's page for `seconds`; nothing without a context.
  virtual void makeToast(const ViewContext* context, const std::string& text, int seconds = 4) = 0;
};

// Stand-ins until the owning subsystems exist.
class RecordingNotifications : public NotificationManager {
 public:
  struct MissedCall {
    int count;
    std::string callerName;
    bool nameless;
  };
  struct Message {
    int unreadMessages;
    int unreadChats;
    std::string name;
    std::string text;
  };
  // A created notification and what happened to it.
  struct Recorded : LocalNotification {
    void show() override { shown++; }
    void dismiss() override { dismissed++; }
    std::string title;
    std::string body;
    ActionHandler onAnswer;
    ActionHandler onDecline;
    int shown = 0;
    int dismissed = 0;
  };
  std::shared_ptr<LocalNotification> createCallNotification(const std::string& title, const std::string& body,
                                                            ActionHandler onAnswer, ActionHandler onDecline) override;
  std::shared_ptr<LocalNotification> createRegisterNotification(int code, const std::string& reason) override;
  void createMissedCallNotification(int count, const std::string& callerName, bool nameless) override;
  void createMessageNotification(int unreadMessages, int unreadChats, const std::string& name,
                                 const std::string& text) override;
  void createVoicemailBoxNotification(int count, std::function<void()> onTap) override;
  std::vector<std::shared_ptr<Recorded>> callNotifications;
  std::vector<std::shared_ptr<Recorded>> registerNotifications;  // title: the code, body: the reason
  std::vector<MissedCall> missedCalls;
  std::vector<Message> messages;
  std::vector<int> voicemails;  // the counts
};

class NoContacts : public ContactsLookup {
 public:
  std::optional<std::string> analyzeNumber(const std::string&) override { return std::nullopt; }
  CallContactPtr getContactByNumber(const std::string&) override { return nullptr; }
  CallContactPtr findContactByUri(const NamedUri&) override { return nullptr; }
};

class NoOutgoingGroup : public OutgoingGroupSource {
 public:
  std::optional<NamedUri> getOutgoingUri() override { return std::nullopt; }
};

class RecordingToasts : public Toasts {
 public:
  struct Toast {
    std::string text;
    int seconds;
  };
  void makeToast(const ViewContext* context, const std::string& text, int seconds = 4) override;
  std::vector<Toast> shown;
};

struct CallServices {
  // The calling worker's services, stand-ins until replaced.
  static CallServices& instance();
  // Back to fresh stand-ins.
  void reset();

  std::shared_ptr<NotificationManager> notifications;
  std::shared_ptr<ContactsLookup> contacts;
  std::shared_ptr<OutgoingGroupSource> groups;
  std::shared_ptr<Toasts> toasts;

 private:
  CallServices() { reset(); }
};

// The picture-in-picture view: never active on the desktop.
struct PipHandler {
  static rt::Task<bool> isPipActive();
  // Asks the runner to close it; an error is logged, a runner without the
  // method is ignored.
  static rt::Task<void> closePip();
};

}  // namespace pj
