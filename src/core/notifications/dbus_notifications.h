#pragma once
// The desktop facility over org.freedesktop.Notifications on the session
// bus (GDBus), used on one worker.
//
// Our numeric ids map to the server's ids: showing an id still on screen
// passes its server id as replaces_id, NotificationClosed forgets it, and
// requests for one id go out one after the other. Every notification offers
// the action "default" (the label given to `initialise`), so body clicks come
// back. ActionInvoked and NotificationClosed count only when they come from
// the current owner of the service name and name an id we showed: no other
// client on the bus can answer or reject a call. Peer texts in the body are
// escaped when the server renders body markup. Without a session bus or a
// service, `initialise` still completes and failures are logged; when the
// service restarts, the old ids are forgotten and later shows reach the new one.
#include <memory>

#include "notifications/desktop_facility.h"

namespace notifications {

class DBusNotifications : public NotificationFacility {
 public:
  DBusNotifications();
  ~DBusNotifications() override;

  rt::Task<void> initialise(std::string defaultActionLabel, std::optional<std::string> iconPath,
                            ResponseHandler handler) override;
  void show(int id, const std::string& title, const std::string& body, const NotificationDetails& details,
            const std::string& payload) override;
  void cancel(int id) override;
  void cancelAll() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Escapes &, <, > (and quotes) for a body rendered as markup.
std::string escapeBodyMarkup(const std::string& text);

}  // namespace notifications
