/*
 * Talks to the freedesktop notification service through asynchronous GDBus calls and keeps, for
 * each of our ids, an Entry that links it to the server's id. `initialise` has to connect before
 * `show` and `cancel` send anything. Each of these then becomes a closure in the id's queue and
 * runs as `notify` or `close`; the reply's callback calls `release`, which starts the next.
 * Signals go the other way, from server id to our id to the handler. The shared State holds all
 * this, and callbacks reach it through weak pointers, so a reply may arrive after its end.
 */
#include "notifications/dbus_notifications.h"

#include <gio/gio.h>

#include <deque>
#include <functional>
#include <map>

#include "helper/xml_escape.h"
#include "logging/logger.h"
#include "runtime/worker.h"

namespace notifications {

namespace {
const logging::Logger kLog("local_notification");

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kAppName = "Marivelt SoftPhone 2";
constexpr const char* kDefaultAction = "default";
constexpr int kCallTimeoutMs = 5000;

// Runs `fn` as a turn of the calling worker (GLib callbacks come outside
// turns): its microtasks run right after it and errors stay inside.
void inTurn(const std::function<void()>& fn) {
  if (rt::Worker* worker = rt::Worker::current()) {
    worker->runTurn(fn);
  } else {
    fn();
  }
}

std::string takeError(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}
}  // namespace

std::string escapeBodyMarkup(const std::string& text) { return helper::escapeXml(text); }

// Must be owned by a shared_ptr, as the constructor of DBusNotifications arranges; otherwise
// `weak_from_this` is empty and the callbacks would find no state.
struct DBusNotifications::State : std::enable_shared_from_this<State> {
  // One notification of ours: its id on the server (0: none on screen) and
  // the requests waiting for the one in flight.
  struct Entry {
    guint32 serverId = 0;
    std::string payload;
    bool busy = false;
    std::deque<std::function<void()>> waiting;
  };

  GDBusConnection* connection = nullptr;
  guint actionSubscription = 0;
  guint closedSubscription = 0;
  guint watch = 0;
  // Unique name of the service's current owner; empty while none.
  std::string owner;
  // Unknown until the server answers: escape meanwhile.
  std::optional<bool> bodyMarkup;
  std::string defaultLabel;
  std::optional<std::string> icon;
  ResponseHandler handler;
  // Entries are not erased, and std::map keeps references valid when others are added, so
  // `release` can hold one while the request it runs looks up the map again.
  std::map<int, Entry> entries;

  ~State() {
    if (!connection) return;
    if (actionSubscription) g_dbus_connection_signal_unsubscribe(connection, actionSubscription);
    if (closedSubscription) g_dbus_connection_signal_unsubscribe(connection, closedSubscription);
    if (watch) g_bus_unwatch_name(watch);
    g_object_unref(connection);
  }

  // User data for GDBus callbacks: the state may be gone when they run.
  std::weak_ptr<State>* weakSelf() { return new std::weak_ptr<State>(weak_from_this()); }
  // GLib calls this when a subscription or watch ends, so each registration gets a weak_ptr of its
  // own.
  static void freeWeak(gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); }
  static std::shared_ptr<State> lock(gpointer data) { return static_cast<std::weak_ptr<State>*>(data)->lock(); }

  void attach(GDBusConnection* bus) {
    connection = bus;
    // No sender filter: the bus rewrites well-known names, so the sender is
    // compared with the tracked owner in the handlers.
    actionSubscription = g_dbus_connection_signal_subscribe(
        connection, nullptr, kInterface, "ActionInvoked", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onSignal,
        weakSelf(), freeWeak);
    closedSubscription = g_dbus_connection_signal_subscribe(
        connection, nullptr, kInterface, "NotificationClosed", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onSignal,
        weakSelf(), freeWeak);
    watch = g_bus_watch_name_on_connection(connection, kBusName, G_BUS_NAME_WATCHER_FLAGS_NONE, onAppeared,
                                           onVanished, weakSelf(), freeWeak);
  }

  static void onAppeared(GDBusConnection*, const gchar*, const gchar* nameOwner, gpointer data) {
    auto self = lock(data);
    if (!self) return;
    std::string newOwner = nameOwner ? nameOwner : "";
    if (newOwner == self->owner) return;
    if (!self->owner.empty()) self->forgetShown();
    self->owner = newOwner;
    kLog.fine("notification service owned by " + newOwner);
    self->queryCapabilities(nullptr);
  }

  static void onVanished(GDBusConnection*, const gchar*, gpointer data) {
    auto self = lock(data);
    // GLib also reports a name that has no owner when the watch begins; with no owner recorded
    // there is nothing to forget.
    if (!self || self->owner.empty()) return;
    kLog.info("notification service gone");
    self->owner.clear();
    self->bodyMarkup.reset();
    self->forgetShown();
  }

  // A new or vanished server knows none of our notifications.
  void forgetShown() {
    // `busy` and `waiting` stay as they are: the calls in flight still get a reply or an error,
    // and the `release` that follows moves the queue on.
    for (auto& [id, entry] : entries) entry.serverId = 0;
  }

  // Asks whether the body is rendered as markup; `done` runs after the answer.
  void queryCapabilities(std::function<void()>* done) {
    struct Call {
      std::weak_ptr<State> state;
      std::function<void()>* done;
    };
    g_dbus_connection_call(
        connection, kBusName, kPath, kInterface, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Call> call(static_cast<Call*>(data));
          std::unique_ptr<std::function<void()>> done(call->done);
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          auto self = call->state.lock();
          if (!reply) {
            kLog.info("notification service capabilities unknown: " + takeError(error));
          } else {
            GVariantIter* iter = nullptr;
            const gchar* capability = nullptr;
            bool markup = false;
            g_variant_get(reply, "(as)", &iter);
            while (g_variant_iter_next(iter, "&s", &capability)) {
              if (std::string(capability) == "body-markup") markup = true;
            }
            g_variant_iter_free(iter);
            g_variant_unref(reply);
            if (self) self->bodyMarkup = markup;
          }
          // Runs after a failure too, and even if the state is gone: `initialise` waits for it.
          if (done && *done) inTurn(*done);
        },
        new Call{weak_from_this(), done});
  }

  static void onSignal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* signal,
                       GVariant* parameters, gpointer data) {
    auto self = lock(data);
    if (!self) return;
    std::string from = sender ? sender : "";
    if (self->owner.empty() || from != self->owner) {
      kLog.warning("ignored " + std::string(signal) + " from " + from + ", not the notification service");
      return;
    }
    guint32 serverId = 0;
    if (std::string(signal) == "ActionInvoked") {
      // `g_variant_get` requires a matching type, and the content comes from another process, so a
      // different shape is dropped first.
      if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
      const gchar* action = nullptr;
      g_variant_get(parameters, "(u&s)", &serverId, &action);
      self->onAction(serverId, action ? action : "");
    } else {
      if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
      guint32 reason = 0;
      g_variant_get(parameters, "(uu)", &serverId, &reason);
      // With the id back at 0 the next show opens a new notification, and later clicks on the old
      // one find no entry.
      if (auto* entry = self->entryFor(serverId)) entry->second.serverId = 0;
    }
  }

  std::pair<const int, Entry>* entryFor(guint32 serverId) {
    // 0 marks entries with nothing on screen; searching for it would return an unrelated one.
    if (serverId == 0) return nullptr;
    for (auto& item : entries) {
      if (item.second.serverId == serverId) return &item;
    }
    return nullptr;
  }

  void onAction(guint32 serverId, const std::string& action) {
    auto* entry = entryFor(serverId);
    if (!entry) {
      kLog.warning("ignored action " + action + " for notification " + std::to_string(serverId) +
                   ", not ours");
      return;
    }
    NotificationResponse response;
    response.id = entry->first;
    response.payload = entry->second.payload;
    // A body click arrives as "default" and carries no `actionId`; a button with the id "answer"
    // gives selectedNotificationAction with `actionId` "answer".
    if (action == kDefaultAction) {
      response.type = ResponseType::selectedNotification;
    } else {
      response.type = ResponseType::selectedNotificationAction;
      response.actionId = action;
    }
    if (!handler) return;
    ResponseHandler deliver = handler;
    inTurn([deliver, response] { deliver(response); });
  }

  // Runs `request` for `id` now, or after the request in flight for it.
  void enqueue(int id, std::function<void()> request) {
    Entry& entry = entries[id];
    if (entry.busy) {
      entry.waiting.push_back(std::move(request));
    } else {
      // The request marks the entry busy itself if it sends anything, so the flag is not set here.
      request();
    }
  }

  // Frees the entry after a reply and starts the next request. Say show, cancel and show were
  // asked for id 7: the first reply runs `close`, which turns the entry busy and stops the loop,
  // and its reply runs the second `notify`. Had the first show failed, the server id would be 0,
  // `close` would send nothing and the loop would go straight on to that `notify`.
  void release(int id) {
    auto found = entries.find(id);
    if (found == entries.end()) return;
    Entry& entry = found->second;
    entry.busy = false;
    // A request that needs no answer (closing what is not on screen) leaves
    // the entry free: go on with the next.
    while (!entry.busy && !entry.waiting.empty()) {
      auto next = std::move(entry.waiting.front());
      entry.waiting.pop_front();
      next();
    }
  }

  struct Pending {
    std::weak_ptr<State> state;
    int id;
  };

  void notify(int id, const std::string& title, const std::string& body, const NotificationDetails& details,
              const std::string& payload) {
    Entry& entry = entries[id];
    entry.busy = true;
    // Stored on sending, not on queueing: while a show waits, a click still returns the payload of
    // what is on screen.
    entry.payload = payload;
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // The list is flat, id then label: with one button it might read "default", "Open", "answer",
    // "Answer".
    g_variant_builder_add(&actions, "s", kDefaultAction);
    g_variant_builder_add(&actions, "s", defaultLabel.c_str());
    for (const auto& [actionId, label] : details.actions) {
      g_variant_builder_add(&actions, "s", actionId.c_str());
      g_variant_builder_add(&actions, "s", label.c_str());
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (details.category) {
      g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string(details.category->c_str()));
    }
    // While the server's answer is missing, escaping is the milder mistake: a plain-text server
    // would show the escapes literally, whereas unescaped text could be rendered as markup.
    std::string shownBody = bodyMarkup.value_or(true) ? escapeBodyMarkup(body) : body;
    // `serverId` goes out as replaces_id: 0 asks for a new notification, another value replaces
    // that one in place. `g_variant_new` ends both builders and the call takes the floating
    // result, so nothing is freed here.
    GVariant* parameters = g_variant_new("(susssasa{sv}i)", kAppName, entry.serverId, icon ? icon->c_str() : "",
                                         title.c_str(), shownBody.c_str(), &actions, &hints, details.expireTimeout);
    g_dbus_connection_call(
        connection, kBusName, kPath, kInterface, "Notify", parameters, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          auto self = pending->state.lock();
          guint32 serverId = 0;
          if (reply) {
            g_variant_get(reply, "(u)", &serverId);
            g_variant_unref(reply);
          } else {
            kLog.warning("notification " + std::to_string(pending->id) + " not shown: " + takeError(error));
          }
          if (!self) return;
          // Written before `release`, because the next queued request reads it. After a failure it
          // is 0 and the entry counts as not on screen.
          self->entries[pending->id].serverId = serverId;
          inTurn([self, id = pending->id] { self->release(id); });
        },
        new Pending{weak_from_this(), id});
  }

  void close(int id) {
    Entry& entry = entries[id];
    guint32 serverId = entry.serverId;
    // Leaves `busy` unset, which lets `release` go on at once.
    if (serverId == 0) return;
    // Forgotten before the reply, so a click or NotificationClosed arriving meanwhile no longer
    // matches; if the call fails the id is not restored.
    entry.serverId = 0;
    entry.busy = true;
    g_dbus_connection_call(
        connection, kBusName, kPath, kInterface, "CloseNotification", g_variant_new("(u)", serverId), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply) {
            g_variant_unref(reply);
          } else {
            kLog.info("Notification cancel failed, " + takeError(error));
          }
          if (auto self = pending->state.lock()) inTurn([self, id = pending->id] { self->release(id); });
        },
        new Pending{weak_from_this(), id});
  }
};

DBusNotifications::DBusNotifications() : state_(std::make_shared<State>()) {}

DBusNotifications::~DBusNotifications() = default;

rt::Task<void> DBusNotifications::initialise(std::string defaultActionLabel, std::optional<std::string> iconPath,
                                             ResponseHandler handler) {
  state_->defaultLabel = std::move(defaultActionLabel);
  state_->icon = std::move(iconPath);
  state_->handler = std::move(handler);
  if (state_->connection) co_return;

  rt::Completer<GDBusConnection*> connected;
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<rt::Completer<GDBusConnection*>> completer(static_cast<rt::Completer<GDBusConnection*>*>(data));
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_finish(result, &error);
        if (!bus) kLog.warning("no session bus, notifications are not shown: " + takeError(error));
        // Completed with null as well, or the `co_await` below would never end.
        inTurn([&] { completer->complete(bus); });
      },
      new rt::Completer<GDBusConnection*>(connected));
  auto connecting = connected.task();
  GDBusConnection* bus = co_await connecting;
  // `connection` stays null, so `show` logs and returns, `cancel` does nothing, and a later
  // `initialise` tries the bus again.
  if (!bus) co_return;
  state_->attach(bus);

  rt::Completer<void> answered;
  // The reply callback deletes this function. `initialise` thus finishes when the server answers
  // or the call fails, at the latest after kCallTimeoutMs.
  state_->queryCapabilities(new std::function<void()>([answered] { answered.complete(); }));
  auto asking = answered.task();
  co_await asking;
}

void DBusNotifications::show(int id, const std::string& title, const std::string& body,
                             const NotificationDetails& details, const std::string& payload) {
  if (!state_->connection) {
    kLog.warning("notification " + std::to_string(id) + " not shown: the facility is not initialised");
    return;
  }
  // The closure may wait in the state's own queue, where a shared_ptr would keep the state alive
  // in a cycle. The texts are captured by copy because the arguments may be gone by then.
  std::weak_ptr<State> weak = state_;
  state_->enqueue(id, [weak, id, title, body, details, payload] {
    if (auto self = weak.lock()) self->notify(id, title, body, details, payload);
  });
}

void DBusNotifications::cancel(int id) {
  if (!state_->connection) return;
  std::weak_ptr<State> weak = state_;
  state_->enqueue(id, [weak, id] {
    if (auto self = weak.lock()) self->close(id);
  });
}

void DBusNotifications::cancelAll() {
  if (!state_->connection) return;
  std::vector<int> ids;
  // Ids with nothing on screen are included and send nothing; for a show in flight the close waits
  // in the queue until the server's id is known.
  for (const auto& [id, entry] : state_->entries) ids.push_back(id);
  for (int id : ids) cancel(id);
}

}  // namespace notifications
