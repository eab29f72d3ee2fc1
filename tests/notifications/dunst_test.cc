// The GDBus facility against a real notification server: dunst on a private
// bus (dbus-daemon with a session configuration that activates nothing) and
// a private X display (Xvfb), both started by the test. dunst's menu command
// is a script that logs the menu and picks the "Answer" entry.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "l10n/s.h"
#include "logging/logger.h"
#include "notifications/dbus_notifications.h"
#include "notifications/notification.h"
#include "temp_home.h"
#include "worker_test_util.h"

using namespace notifications;
using namespace std::chrono_literals;

namespace {

// A child process whose first output line is read with a bound.
struct Child {
  // Zero means no process: it holds before start() and again after stop(), and stop() returns
  // early on it.
  GPid pid = 0;
  // Read end of the child's stdout pipe, or -1 when start() was called without readOutput and the
  // output was discarded.
  int out = -1;

  // The argv entries point into `args`, which outlives the spawn call, and the list ends in the
  // null that exec needs. G_SPAWN_DO_NOT_REAP_CHILD leaves the child to us, so that the waitpid in
  // stop() has something to collect. A program that cannot be started throws rather than returning
  // a Child with pid 0.
  static Child start(const std::vector<std::string>& args, bool readOutput) {
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    Child child;
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr,
                                  GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                              G_SPAWN_STDERR_TO_DEV_NULL |
                                              (readOutput ? 0 : G_SPAWN_STDOUT_TO_DEV_NULL)),
                                  nullptr, nullptr, &child.pid, nullptr, readOutput ? &child.out : nullptr, nullptr,
                                  &error)) {
      // Copied out first, because g_error_free releases the text that the exception needs.
      std::string message = error->message;
      g_error_free(error);
      throw std::runtime_error("cannot start " + args[0] + ": " + message);
    }
    return child;
  }

  // Reads byte by byte, so nothing after the newline is taken from the pipe. Each poll waits at
  // most 100 ms, which lets the loop look at its 10 s deadline while the child is silent. End of
  // output before a newline throws like the timeout does, and the newline is not part of the
  // result.
  std::string firstLine() {
    std::string line;
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      pollfd fd{out, POLLIN, 0};
      if (poll(&fd, 1, 100) <= 0) continue;
      char c;
      if (read(out, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    throw std::runtime_error("no output line");
  }

  // Waits for the process to be gone before returning, so the next step of a teardown or a restart
  // does not meet it still running. Calling it twice is harmless, since the first call sets pid
  // back to 0.
  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    g_spawn_close_pid(pid);
    pid = 0;
    if (out >= 0) close(out);
    out = -1;
  }
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives the command's stdout, or an empty string if it could not be started. The exit status is
// not looked at, so callers judge by the text alone.
std::string run(const std::string& commandLine) {
  gchar* out = nullptr;
  gint status = 0;
  if (!g_spawn_command_line_sync(commandLine.c_str(), &out, nullptr, &status, nullptr)) return "";
  std::string text = out ? out : "";
  g_free(out);
  return text;
}

// -1 stands for "no answer", which keeps a dunst that is not up yet apart from one that shows 0
// notices. startDunst() relies on that difference.
int displayed() {
  std::string text = run("dunstctl count displayed");
  return text.empty() ? -1 : std::stoi(text);
}

// dunst's history, newest first: each entry's fields by name.
std::vector<nlohmann::json> history() {
  std::vector<nlohmann::json> entries;
  // Parsing with exceptions off turns an empty or broken answer into a discarded value, and the
  // caller gets an empty list.
  auto parsed = nlohmann::json::parse(run("dunstctl history"), nullptr, false);
  if (parsed.is_discarded()) return entries;
  // The answer wraps the entries twice: "data" is an array whose first element is the array of
  // notices.
  for (const auto& entry : parsed["data"][0]) entries.push_back(entry);
  return entries;
}

// Strings come back bare and other values as JSON text, so a numeric timeout of 0 reads "0" and
// can be compared like the rest.
std::string field(const nlohmann::json& entry, const char* name) {
  const auto& data = entry[name]["data"];
  return data.is_string() ? data.get<std::string>() : data.dump();
}

// The four processes are static and serve the whole suite, while the worker, its manager and the
// log lines are made anew for each test. What dunst remembers, above all its history, therefore
// carries over from test to test, and tests look at the newest entry or at a difference in size.
class Dunst : public ::testing::Test {
 protected:
  // The order matters. The bus comes first because its address goes into the environment that
  // later children inherit, the monitor must listen before a Notify is sent, and dunst needs both
  // the bus and the display.
  static void SetUpTestSuite() {
    dir = new TempDir();
    std::ofstream(dir->path() / "bus.conf") << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" << dir->path().string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    menuLog = (dir->path() / "menu.log").string();
    auto pick = dir->path() / "pick.sh";
    // tee appends the whole menu to the log while grep prints the first line starting with
    // "#Answer", which dunst takes from stdout as the user's choice.
    std::ofstream(pick) << "#!/bin/sh\ntee -a '" << menuLog << "' | grep -m1 '^#Answer'\n";
    std::filesystem::permissions(pick, std::filesystem::perms::owner_all);
    std::ofstream(dir->path() / "dunstrc") << "[global]\n    dmenu = " << pick.string() << "\n    markup = full\n";

    bus = Child::start({"dbus-daemon", "--config-file=" + (dir->path() / "bus.conf").string(), "--nofork",
                        "--print-address=1"},
                       true);
    // firstLine() returns once the daemon has printed its address. The variable then reaches the
    // monitor, dunst, each dunstctl run and the test's own connections.
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.firstLine().c_str(), 1);
    notifyLog = (dir->path() / "notify.log").string();
    // exec puts dbus-monitor in the shell's place, so the pid that stop() signals is the monitor's
    // own. The shell does the redirection to the log, which is why no pipe is asked for.
    monitor = Child::start({"sh", "-c",
                            "exec dbus-monitor \"type='method_call',interface='org.freedesktop.Notifications',"
                            "member='Notify'\" > '" + notifyLog + "'"},
                           false);
    // The first output in the log is the sign that the monitor is attached. Without this wait an
    // early Notify could be missing from notifyCount().
    ASSERT_TRUE(waitUntil([] { return !readFile(notifyLog).empty(); })) << "dbus-monitor did not come up";
    // With -displayfd 1 Xvfb picks a free display number itself and writes it to stdout, so runs
    // side by side do not fight over one number. An answer of 99 makes DISPLAY ":99".
    display = Child::start({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "800x600x24"}, true);
    setenv("DISPLAY", (":" + display.firstLine()).c_str(), 1);
    startDunst();
  }

  // Kept apart from the suite's set-up because the test that takes the service away calls it
  // again. The wait ends when dunstctl gets an answer of 0; until then displayed() gives -1.
  static void startDunst() {
    dunst = Child::start({"dunst", "-config", (dir->path() / "dunstrc").string()}, false);
    ASSERT_TRUE(waitUntil([] { return displayed() == 0; })) << "dunst did not come up";
  }

  // Stops in the reverse of the starting order, so the bus goes after its clients and the
  // directory after the processes that use files in it.
  static void TearDownTestSuite() {
    dunst.stop();
    display.stop();
    monitor.stop();
    bus.stop();
    delete dir;
  }

  void SetUp() override {
    // dunst is shared, so notices left by the previous test are closed here and the counts start
    // from 0. Closing moves them to the history, which is not emptied.
    run("dunstctl close-all");
    worker = rt::Worker::spawn("main");
    on([this] {
      logging::setWorkerLevel(logging::Level::ALL);
      logging::setWorkerRecordSink([this](const logging::LogRecord& record) { lines.push_back(record.message); });
    });
    // The test body starts only after init has finished on the worker, here with the loaded texts
    // rather than the built-in defaults.
    awaitOn(worker, [] {
      auto& manager = NotificationManager::installForTesting(std::make_shared<DBusNotifications>());
      return manager.init(getWithLocale(S::current()));
    });
  }

  void TearDown() override {
    on([] { NotificationManager::installForTesting(std::make_shared<DBusNotifications>()); });
    // The sink captures this fixture, so it is taken out before the worker stops and the fixture
    // is destroyed.
    on([] { logging::setWorkerRecordSink({}); });
    worker->stop();
    worker->join();
  }

  template <typename F>
  std::invoke_result_t<F> on(F fn) {
    return runOn(worker, std::move(fn));
  }
  static NotificationManager& manager() { return NotificationManager::instance(); }

  // Searches on the worker, where the sink appends, so `lines` needs no lock.
  bool logged(const std::string& part) {
    return on([this, part] {
      for (const auto& line : lines) {
        if (line.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }

  // Time for signals that must have no effect.
  static void settle() { std::this_thread::sleep_for(400ms); }

  // Notify requests seen on the bus that carry `text` as one argument.
  static int notifyCount(const std::string& text) {
    std::string log = readFile(notifyLog);
    std::string needle = "string \"" + text + "\"";
    int count = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++count;
    return count;
  }

  // The callbacks keep references to the two counters, so these must live as long as the notice
  // can be answered. Both return true after counting, which tells the manager that the action was
  // handled.
  void showCall(const std::string& remote, int& answered, int& declined) {
    on([&] {
      manager()
          .createCallNotification(
              remote, remote,
              [&answered](const std::optional<std::string>&) { return ++answered > 0; },
              [&declined](const std::optional<std::string>&) { return ++declined > 0; })
          ->show();
    });
  }

  static inline TempDir* dir = nullptr;
  static inline std::string menuLog;
  static inline std::string notifyLog;
  static inline Child bus, monitor, display, dunst;
  std::shared_ptr<rt::Worker> worker;
  std::vector<std::string> lines;
};

TEST_F(Dunst, MissedCallReplacesTheCallNoticeInPlace) {
  int answered = 0, declined = 0;
  showCall("Ann", answered, declined);
  ASSERT_TRUE(waitUntil([] { return displayed() == 1; }));
  // Taken while the call notice is still on the screen, so that notice is not in this number yet.
  size_t before = history().size();
  on([] { manager().createMissedCallNotification(1, "Ann", false)->show(); });
  // dunst serves requests in order: once the Notify is on the bus, the count
  // asked after it sees its effect.
  ASSERT_TRUE(waitUntil([] { return notifyCount("Missed call") == 1; }));
  EXPECT_EQ(displayed(), 1);
  // Closing moves the notice into the history. Had the missed call been a second notification, two
  // entries would be added instead of one.
  run("dunstctl close-all");
  auto after = history();
  ASSERT_EQ(after.size(), before + 1);  // one notification, updated in place
  EXPECT_EQ(field(after[0], "summary"), "Missed call");
  EXPECT_EQ(field(after[0], "body"), "Ann");
}

TEST_F(Dunst, AnswerFromTheMenuAnswersOnceAndForgedActionsChangeNothing) {
  int answered = 0, declined = 0;
  showCall("Ann", answered, declined);
  ASSERT_TRUE(waitUntil([] { return displayed() == 1; }));

  // Another client on the bus claims the user pressed "decline".
  GError* error = nullptr;
  // A connection of its own has another sender name on the bus than dunst, and that is the
  // difference the facility has to notice.
  GDBusConnection* other = g_dbus_connection_new_for_address_sync(
      getenv("DBUS_SESSION_BUS_ADDRESS"),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  ASSERT_TRUE(other) << (error ? error->message : "");
  // The test does not know which id dunst gave the call, so it sends both signals for 0 to 49.
  for (guint32 id = 0; id < 50; ++id) {
    g_dbus_connection_emit_signal(other, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "ActionInvoked", g_variant_new("(us)", id, "decline"), nullptr);
    g_dbus_connection_emit_signal(other, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "NotificationClosed", g_variant_new("(uu)", id, 2u), nullptr);
  }
  // Sends out what is still queued, so the wait below does not depend on when GLib gets round to
  // it.
  g_dbus_connection_flush_sync(other, nullptr, nullptr);
  EXPECT_TRUE(waitUntil([this] { return logged("ignored ActionInvoked from"); }));
  // The log line proves that one forged signal was seen; the pause gives the others time to do
  // harm before the counters are checked.
  settle();
  EXPECT_EQ(declined, 0);
  EXPECT_TRUE(on([] { return manager().getNotification(NotificationType::call) != nullptr; }));
  g_object_unref(other);

  run("dunstctl context");  // the menu script picks "Answer"
  // The counter is written on the worker, so the poll reads it there too.
  ASSERT_TRUE(waitUntil([&] { return on([&] { return answered; }) == 1; }));
  settle();
  EXPECT_EQ(on([&] { return answered; }), 1);
  EXPECT_EQ(declined, 0);
  // The answer callback returned true, so the manager no longer tracks the call.
  EXPECT_FALSE(on([] { return manager().getNotification(NotificationType::call) != nullptr; }));

  std::ifstream menu(menuLog);
  std::vector<std::string> labels;
  // Keeps the text before the first space, so a label such as "Open notification" is compared as
  // "#Open". A line without a space stays whole.
  for (std::string line; std::getline(menu, line);) labels.push_back(line.substr(0, line.find(' ')));
  EXPECT_EQ(labels, (std::vector<std::string>{"#Open", "#Reject", "#Answer"}));

  run("dunstctl close-all");
  auto entries = history();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(field(entries[0], "summary"), "Call from Ann");
  EXPECT_EQ(field(entries[0], "timeout"), "0");  // never expires
}

TEST_F(Dunst, BodyClicksReachTheTapFunctionOrWaitForIt) {
  std::vector<NotificationType> taps;
  // A helper because the function is set twice: before the first click, and again after two clicks
  // have come in without one.
  auto setTap = [&] {
    on([&] { manager().setOnNotificationTap([&taps](NotificationType type) { taps.push_back(type); }); });
  };
  setTap();
  on([] { manager().createMessageNotification(1, 1, "Bo", "hello")->show(); });
  ASSERT_TRUE(waitUntil([] { return displayed() == 1; }));
  run("dunstctl action 0");
  ASSERT_TRUE(waitUntil([&] { return on([&] { return taps.size(); }) == 1u; }));
  EXPECT_EQ(taps[0], NotificationType::message);

  // Two clicks before a function is set: the later type, once.
  on([] { manager().clearOnNotificationTap(); });
  // Leaves the next notice as the only one shown, so that "action 0" below hits it.
  run("dunstctl close-all");
  on([] { manager().createVoicemailBoxNotification(2, [] {})->show(); });
  ASSERT_TRUE(waitUntil([] { return displayed() == 1; }));
  run("dunstctl action 0");
  // Waiting for each click's log line before the next fixes their order, and with it which type is
  // the later one.
  ASSERT_TRUE(waitUntil([this] { return logged("notification tap for voicemail arrived before callback"); }));
  run("dunstctl close-all");
  on([] { manager().createMessageNotification(1, 1, "Bo", "again")->show(); });
  ASSERT_TRUE(waitUntil([] { return displayed() == 1; }));
  run("dunstctl action 0");
  ASSERT_TRUE(waitUntil([this] { return logged("notification tap for message arrived before callback"); }));
  setTap();
  settle();
  // The first entry is the direct click and the second the stored one. The voicemail click is
  // missing because the message click replaced it.
  EXPECT_EQ(on([&] { return taps; }), (std::vector<NotificationType>{NotificationType::message,
                                                                       NotificationType::message}));
}

TEST_F(Dunst, PeerTextsShowLiterally) {
  int answered = 0, declined = 0;
  showCall("<b>A&B</b>", answered, declined);
  ASSERT_TRUE(waitUntil([] { return displayed() == 1; }));
  run("dunstctl close-all");
  auto entries = history();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(field(entries[0], "summary"), "Call from <b>A&B</b>");
  // dunst runs with markup = full and would read tags in a body, so the body travels escaped. The
  // summary above travels as it is.
  EXPECT_EQ(field(entries[0], "body"), "&lt;b&gt;A&amp;B&lt;/b&gt;");
  EXPECT_EQ(field(entries[0], "message").find("<b>A&B"), std::string::npos);
}

TEST_F(Dunst, DismissAllClosesEverythingAndTrackingStays) {
  // Three types with three different ids, so none replaces another and the count reaches 3.
  on([] {
    manager().createMessageNotification(1, 1, "Bo", "hello")->show();
    manager().createVoicemailBoxNotification(1, [] {})->show();
    manager().createRegisterNotification(403, "Forbidden")->show();
  });
  ASSERT_TRUE(waitUntil([] { return displayed() == 3; }));
  on([] { manager().dismissAll(); });
  EXPECT_TRUE(waitUntil([] { return displayed() == 0; }));
  for (NotificationType type : {NotificationType::message, NotificationType::voicemail, NotificationType::register_}) {
    EXPECT_TRUE(on([type] { return manager().getNotification(type) != nullptr; })) << notificationTypeName(type);
  }
}

// Without a notification service nothing fails at the callers; when one
// comes back, later notices reach it.
TEST_F(Dunst, WithoutTheServiceNothingBreaksAndItsReturnIsUsed) {
  dunst.stop();
  // A new facility is installed after dunst is gone, so its init runs with no notification service
  // on the bus.
  on([] { NotificationManager::installForTesting(std::make_shared<DBusNotifications>()); });
  awaitOn(worker, [] { return manager().init(getWithLocale(S::current())); });
  on([] {
    manager().createMessageNotification(1, 1, "Bo", "lost")->show();
    manager().dismiss(NotificationType::message);
    manager().createRegisterNotification(403, "Forbidden")->show();
    manager().dismissAll();
  });
  EXPECT_TRUE(waitUntil([this] { return logged("not shown"); }));

  // The same manager and facility stay in use, so this shows that no second init is needed. It
  // also gives the shared dunst back to any test that runs later.
  startDunst();
  on([] { manager().createMessageNotification(1, 1, "Bo", "back")->show(); });
  EXPECT_TRUE(waitUntil([] { return displayed() == 1; }));
}

}  // namespace
