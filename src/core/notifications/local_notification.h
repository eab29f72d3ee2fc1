#pragma once
// The desktop implementation behind the facade: gives every notice its
// numeric id and payload, builds title, body and details per type, and
// routes clicks back (body clicks to the tap function, action buttons to the
// notice's callbacks). Logs on "local_notification".
//
// Ids: call notices and missed-call notices share the pair 0 and 1, so a
// missed-call notice takes over the ringing call's id and replaces it in
// place, and the next call takes the other id. Voicemail 2, message 3,
// register 4, other 9. Payload: id + ":show:" + type name.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "notifications/desktop_facility.h"
#include "notifications/interface.h"

namespace notifications {

class LocalNotificationManager;

class LocalNotification : public AppNotice, public std::enable_shared_from_this<LocalNotification> {
 public:
  // `manager` outlives its notices (one per worker, kept until exit).
  LocalNotification(LocalNotificationManager& manager, std::string id, NotificationType type, std::string title,
                    std::string body, NotificationDetails details);

  // Displays or updates the notice and tracks it.
  void show();
  // Withdraws it from the desktop and stops tracking it.
  void dismiss();

  std::string payload() const;

  std::string title;
  std::string body;
  NotificationDetails details;

 private:
  LocalNotificationManager& manager_;
};
using LocalNotificationPtr = std::shared_ptr<LocalNotification>;

using TapFunction = std::function<void(NotificationType)>;

class LocalNotificationManager : public NotificationManagerInterface,
                                 public std::enable_shared_from_this<LocalNotificationManager> {
 public:
  static constexpr const char* kAppIconAsset = "images/TV_Marivelt-SoftPhone-2_App-Icon_512x512px_Logo.png";
  static constexpr const char* kDefaultActionLabel = "Open notification";

  // `assetDir`: the application's asset folder; without one (or when it does
  // not exist) notifications carry no icon.
  LocalNotificationManager(std::shared_ptr<NotificationFacility> facility,
                           std::optional<std::filesystem::path> assetDir);

  rt::Task<void> init(LocalizedMessages messages) override;

  LocalNotificationPtr createCallNotification(const std::string& remote, const std::string& subtitle,
                                              ActionCallback answer, ActionCallback decline);
  // `anonymous` is accepted and not shown.
  LocalNotificationPtr createMissedCallNotification(int count, const std::string& caller, bool anonymous);
  LocalNotificationPtr createMessageNotification(int unreadMessages, int unreadChats, const std::string& remote,
                                                 const std::string& text);
  LocalNotificationPtr createRegisterNotification(int code, const std::string& text);
  // The desktop notice has no buttons: `callback` is never called.
  LocalNotificationPtr createVoicemailBoxNotification(int count, std::function<void()> callback);

  // Withdraws the tracked notice of the type; nothing when none is tracked.
  void dismiss(NotificationType type);
  // Closes every notification on the desktop; tracking stays.
  void dismissAll();

  // A tap that arrived while no function was set is delivered to it right
  // after the current job, once.
  void setOnNotificationTap(TapFunction tap);
  void clearOnNotificationTap();

  NotificationFacility& facility() { return *facility_; }

 private:
  int typeId(NotificationType type) const;
  LocalNotificationPtr make(NotificationType type, const char* logText, std::string title, std::string body,
                            NotificationDetails details);
  void onResponse(const NotificationResponse& response);
  void onBodyClick(const NotificationResponse& response, const std::vector<std::string>& parts,
                   const AppNoticePtr& notice);
  void onAction(const NotificationResponse& response, const std::vector<std::string>& parts,
                const AppNoticePtr& notice);
  void notificationTapBackground(const NotificationResponse& response);
  void deliverPendingTap();

  std::shared_ptr<NotificationFacility> facility_;
  std::optional<std::filesystem::path> assetDir_;
  TapFunction tap_;
  std::optional<NotificationType> pendingTap_;
};

}  // namespace notifications
