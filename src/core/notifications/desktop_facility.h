#pragma once
// The platform's desktop-notification facility as the notices use it: show
// and cancel by our numeric id, and responses (body clicks and action
// buttons) handed back with the payload of the notification.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/task.h"

namespace notifications {

struct NotificationDetails {
  // -1: the server's default; 0: never expires.
  int expireTimeout = -1;
  std::optional<std::string> category;
  // Action buttons in order: id and label.
  std::vector<std::pair<std::string, std::string>> actions;
};

enum class ResponseType { selectedNotification, selectedNotificationAction };
std::string responseTypeName(ResponseType type);

struct NotificationResponse {
  int id = 0;
  std::optional<std::string> actionId;
  std::optional<std::string> input;
  std::optional<std::string> payload;
  ResponseType type = ResponseType::selectedNotification;
};

using ResponseHandler = std::function<void(const NotificationResponse&)>;

class NotificationFacility {
 public:
  virtual ~NotificationFacility() = default;
  // Completes when notifications can be shown (also when no service is
  // there: later shows then fail quietly). From then on responses reach
  // `handler` on the calling worker.
  virtual rt::Task<void> initialise(std::string defaultActionLabel, std::optional<std::string> iconPath,
                                    ResponseHandler handler) = 0;
  // Shows or, for an id still on screen, replaces in place. Never throws:
  // failures are logged.
  virtual void show(int id, const std::string& title, const std::string& body, const NotificationDetails& details,
                    const std::string& payload) = 0;
  // Closes the notification with that id; nothing when none is on screen.
  // May throw when the request cannot be made at all.
  virtual void cancel(int id) = 0;
  // Closes every notification this process shows.
  virtual void cancelAll() = 0;
};

}  // namespace notifications
