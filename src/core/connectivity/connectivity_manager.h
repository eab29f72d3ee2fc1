#pragma once
// Which network connections the host has, ranked, and who is told when the
// best one changes: at once when it gets worse or when there was none, two
// seconds later when a better one comes up while the account is not idle
// (listeners first hear "noticed"). Lives in the main worker.
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/enum_names.h"
#include "helper/network_change.h"
#include "pj/sip_enums.h"
#include "runtime/clock.h"
#include "runtime/task.h"

enum class ConnectivityKind { ethernet, wifi, mobile, vpn, bluetooth, other, none };

template <>
struct EnumInfo<ConnectivityKind> {
  static constexpr std::string_view typeName = "ConnectivityKind";
  static constexpr std::array<std::string_view, 7> names{"ethernet", "wifi",  "mobile", "vpn",
                                                         "bluetooth", "other", "none"};
};

using ConnectivityList = std::vector<ConnectivityKind>;

// The platform's connectivity: a stream of lists (the current one when
// subscribed, then every change) and a one-shot check. Used on one worker.
class ConnectivitySource {
 public:
  using Listener = std::function<void(const ConnectivityList&)>;
  virtual ~ConnectivitySource() = default;
  virtual void subscribe(Listener listener) = 0;
  virtual void cancel() = 0;
  virtual rt::Task<ConnectivityList> check() = 0;
};

// NetworkManager on the system bus; without it, GIO's network monitor and
// the interface list (other or none).
std::unique_ptr<ConnectivitySource> makeSystemConnectivity();

class ConnectivityManager {
 public:
  static constexpr std::chrono::seconds kChangeDelay{2};
  static constexpr std::chrono::seconds kNetworkReadyLimit{5};
  static constexpr std::chrono::milliseconds kNetworkReadyPoll{500};

  // `callControl` is the first listener; `registrationMode` reads call
  // control's registration mode.
  ConnectivityManager(std::unique_ptr<ConnectivitySource> source, NetworkChangeCallback callControl,
                      std::function<pj::Mode()> registrationMode);
  ~ConnectivityManager();
  ConnectivityManager(const ConnectivityManager&) = delete;
  ConnectivityManager& operator=(const ConnectivityManager&) = delete;

  // Waits at most 5 s (polls every 500 ms) until the host has an interface
  // with an address that is neither loopback nor link-local; never fails.
  static rt::Task<void> waitForNetworkReady();
  // The names of such interfaces.
  static std::vector<std::string> readyInterfaces();

  // A listener added after call control's; the id removes it.
  int addCallback(NetworkChangeCallback callback);
  void removeCallback(int id);
  // The old connection was lost while a better one waited: apply it now.
  void onDisconnectedWhileWaiting();
  // No further lists, no timer; the listeners stay.
  void dispose();
  // Takes lists again after dispose (the process goes on after an exit).
  void resume();

  static int priority(ConnectivityKind kind);
  std::optional<ConnectivityKind> currentBest() const;
  const ConnectivityList& currentResults() const { return currentResults_; }
  const std::optional<ConnectivityList>& pendingResults() const { return pendingResults_; }

 private:
  // Ordered by falling priority, one kind per priority.
  static ConnectivityList toSet(const ConnectivityList& list);
  void subscribe();
  void onStreamList(const ConnectivityList& list);
  void onNewResults(const ConnectivityList& list);
  void callDelayed(ConnectivityList set);
  void applyChanges(const ConnectivityList& set);

  std::unique_ptr<ConnectivitySource> source_;
  std::function<pj::Mode()> registrationMode_;
  std::vector<std::pair<int, NetworkChangeCallback>> callbacks_;
  int nextId_ = 1;
  ConnectivityList currentResults_;
  std::optional<ConnectivityList> pendingResults_;
  std::optional<ConnectivityList> lastStreamList_;
  rt::Timer delayTimer_;
  bool disposed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
