// The host's connectivity read from NetworkManager on a private bus that
// the test starts as the system bus (python3-dbusmock's NetworkManager
// template), and the fallback when no NetworkManager is on the bus.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "connectivity/connectivity_manager.h"
#include "worker_test_util.h"

using namespace std::chrono_literals;
using K = ConnectivityKind;

namespace {

constexpr const char* kNm = "org.freedesktop.NetworkManager";
constexpr const char* kNmPath = "/org/freedesktop/NetworkManager";
// The interface on which dbusmock takes orders to change the mocked object.
constexpr const char* kMock = "org.freedesktop.DBus.Mock";

// A dbus-daemon of the test, forked with its address and pid printed.
struct PrivateBus {
  std::string address;
  // Stays -1 if the daemon did not start; the address is then empty and SetUp() skips the test.
  pid_t pid = -1;
  PrivateBus() {
    // With --fork the started process exits after printing and the daemon lives on, so pclose()
    // does not wait for the daemon and its pid has to come from the output.
    FILE* out = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    if (!out) return;
    char line[512];
    if (fgets(line, sizeof line, out)) address = std::string(line, strcspn(line, "\n"));
    if (fgets(line, sizeof line, out)) pid = std::atoi(line);
    pclose(out);
  }
  ~PrivateBus() {
    // The guard matters: kill() with 0 signals the test's own process group, and with -1 every
    // process it may signal.
    if (pid > 0) kill(pid, SIGTERM);
  }
};

// Returns the child's pid, or -1 if fork() failed. The caller has to end and reap the child, as
// TearDown() does.
pid_t startMock(const std::string& address) {
  pid_t child = fork();
  if (child == 0) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    execl("/usr/bin/python3", "python3", "-m", "dbusmock", "--system", "--template", "networkmanager",
          static_cast<char*>(nullptr));
    // Reached only if execl() failed; _exit() leaves without running the exit handlers or flushing
    // the stdio buffers copied from the test process.
    _exit(127);
  }
  return child;
}

class SystemConnectivityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (bus.address.empty()) GTEST_SKIP() << "no dbus-daemon";
    // Set before subscribe() creates the source, so that its system bus is the private one.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address.c_str(), 1);
    GError* error = nullptr;
    // The test's own connection, used to question the bus and steer the mock apart from the source
    // under test.
    control = g_dbus_connection_new_for_address_sync(
        bus.address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(control, nullptr) << (error ? error->message : "");
  }
  void TearDown() override {
    // TearDown() also runs after a skip in SetUp(), so source, mock and control may each be unset.
    runOn(*worker, [this] {
      if (source) source->cancel();
      source.reset();
    });
    if (mock > 0) {
      kill(mock, SIGTERM);
      waitpid(mock, nullptr, 0);
    }
    if (control) g_object_unref(control);
  }

  bool nmPresent() {
    // The question goes to the bus daemon itself, so it works with no NetworkManager there; a
    // failed call counts as absent.
    GVariant* reply = g_dbus_connection_call_sync(control, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kNm),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!reply) return false;
    // g_variant_get() writes a gboolean, which is int-sized, so a C++ bool would be too small.
    gboolean owned = false;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
  }
  void callMock(const char* method, GVariant* args) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(control, kNm, kNmPath, kMock, method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    // A failed assertion leaves only this helper; the calling test is marked failed but goes on.
    ASSERT_NE(reply, nullptr) << method << ": " << (error ? error->message : "");
    g_variant_unref(reply);
  }
  void setNm(const char* name, GVariant* value) {
    callMock("SetProperty", g_variant_new("(sssv)", kNmPath, kNm, name, value));
  }
  void subscribe() {
    runOn(*worker, [this] {
      source = makeSystemConnectivity();
      source->subscribe([this](const ConnectivityList& list) {
        std::lock_guard lock(mutex);
        lists.push_back(list);
      });
    });
  }
  std::optional<ConnectivityList> last() {
    std::lock_guard lock(mutex);
    // No value means nothing was reported yet, which differs from a reported empty list.
    if (lists.empty()) return std::nullopt;
    return lists.back();
  }

  // Declared first and so destroyed last: the daemon outlives the worker and the source.
  PrivateBus bus;
  GDBusConnection* control = nullptr;
  pid_t mock = -1;
  ScopedWorker worker{"main"};
  std::unique_ptr<ConnectivitySource> source;
  std::mutex mutex;
  std::vector<ConnectivityList> lists;
};

}  // namespace

TEST_F(SystemConnectivityTest, WithoutNetworkManagerTheInterfacesDecide) {
  ASSERT_FALSE(nmPresent());
  subscribe();
  auto expected = ConnectivityManager::readyInterfaces().empty() ? K::none : K::other;
  // There is no waiting here: the first list must have arrived by the time subscribe() returns.
  ASSERT_TRUE(last());
  // GIO's monitor may also say no network at all.
  EXPECT_TRUE(*last() == ConnectivityList{expected} || *last() == ConnectivityList{K::none});
  EXPECT_EQ(awaitOn(*worker, [this] { return source->check(); }), *last());
}

TEST_F(SystemConnectivityTest, NetworkManagerTypesAndConnectivity) {
  mock = startMock(bus.address);
  // The mock is a Python process that takes time to claim the name, hence the long limit.
  ASSERT_TRUE(waitUntil([this] { return nmPresent(); }, 10s)) << "dbusmock did not start (python3-dbusmock)";
  // The template lacks the primary connection's type: the test adds it.
  callMock("AddProperty", g_variant_new("(ssv)", kNm, "PrimaryConnectionType", g_variant_new_string("")));
  subscribe();
  ASSERT_TRUE(waitUntil([this] { return last().has_value(); }));
  EXPECT_EQ(*last(), ConnectivityList{K::other}) << "full connectivity, no type";
  // Type alone does not decide: connectivity 1 gives none even with an Ethernet type, while 3 with
  // loopback still gives other.
  struct Row {
    guint32 connectivity;
    const char* type;
    K kind;
  } rows[] = {{4, "802-3-ethernet", K::ethernet}, {4, "802-11-wireless", K::wifi}, {4, "gsm", K::mobile},
              {4, "cdma", K::mobile},            {4, "vpn", K::vpn},              {4, "wireguard", K::vpn},
              {4, "bluetooth", K::bluetooth},    {3, "loopback", K::other},       {1, "802-3-ethernet", K::none}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.type);
    // The two properties change one after the other, so a list mixing the new value with the old
    // type may come first; the wait below looks for the final one.
    setNm("Connectivity", g_variant_new_uint32(r.connectivity));
    setNm("PrimaryConnectionType", g_variant_new_string(r.type));
    EXPECT_TRUE(waitUntil([&] { return last() == ConnectivityList{r.kind}; }, 5s));
    EXPECT_EQ(awaitOn(*worker, [this] { return source->check(); }), ConnectivityList{r.kind});
  }
}
