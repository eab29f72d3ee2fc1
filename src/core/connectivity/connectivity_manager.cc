/*
 * Turns the platform's connectivity lists into calls to listeners, judged only by the rank of the
 * best kind in each list. Lists enter through onStreamList, or once through the constructor's
 * check, and onNewResults compares them with the applied and the waiting list. It then applies the
 * new list at once, or lets callDelayed give notice and apply it by timer. Callbacks that outlive
 * the object hold a weak reference to alive_ and do nothing once it is gone.
 */
#include "connectivity/connectivity_manager.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <set>

#include "logging/logger.h"
#include "runtime/async.h"

namespace {
const logging::Logger kLog("ConnectivityManager");

std::string listText(const ConnectivityList& list) {
  std::string text = "[";
  for (std::size_t i = 0; i < list.size(); ++i) text += (i ? ", " : "") + enumName(list[i]);
  return text + "]";
}

std::string kindText(const std::optional<ConnectivityKind>& kind) { return kind ? enumName(*kind) : "none"; }

// Takes the null address that getifaddrs gives for an interface without one, and answers false for
// it.
bool usableAddress(const sockaddr* address) {
  if (!address) return false;
  if (address->sa_family == AF_INET) {
    auto ip = ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
    bool loopback = (ip >> 24) == 127;
    bool linkLocal = (ip >> 16) == 0xA9FE;  // 169.254/16
    return !loopback && !linkLocal;
  }
  if (address->sa_family == AF_INET6) {
    const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    return !IN6_IS_ADDR_LOOPBACK(&ip) && !IN6_IS_ADDR_LINKLOCAL(&ip);
  }
  // Other families, such as the link-layer entries getifaddrs also lists, do not count as a
  // network address.
  return false;
}
}  // namespace

ConnectivityManager::ConnectivityManager(std::unique_ptr<ConnectivitySource> source, NetworkChangeCallback callControl,
                                         std::function<pj::Mode()> registrationMode)
    : source_(std::move(source)), registrationMode_(std::move(registrationMode)) {
  // Call control must be in the list before subscribe(), because a source may deliver its first
  // list inside that call.
  callbacks_.emplace_back(nextId_++, std::move(callControl));
  subscribe();
  std::weak_ptr<bool> alive = alive_;
  auto checking = source_->check();
  checking.onDone([this, alive, checking] {
    if (!alive.lock() || disposed_ || checking.hasError()) {
      checking.ignoreError();
      return;
    }
    ConnectivityList answer = checking.result();
    // The one-shot answer only fills a gap: once a list has been applied, a late answer must not
    // replace it.
    if (currentResults_.empty() && !answer.empty()) onNewResults(answer);
  });
}

ConnectivityManager::~ConnectivityManager() {
  *alive_ = false;
  dispose();
}

// Each kind has a rank of its own, so equal rank means equal kind. None shares 0 with "no result
// yet" in onNewResults.
int ConnectivityManager::priority(ConnectivityKind kind) {
  switch (kind) {
    case ConnectivityKind::ethernet: return 10;
    case ConnectivityKind::wifi: return 9;
    case ConnectivityKind::mobile: return 6;
    case ConnectivityKind::vpn: return 5;
    case ConnectivityKind::bluetooth: return 2;
    case ConnectivityKind::other: return 4;
    case ConnectivityKind::none: return 0;
  }
  return 0;
}

std::optional<ConnectivityKind> ConnectivityManager::currentBest() const {
  if (currentResults_.empty()) return std::nullopt;
  return currentResults_.front();
}

// Example: {wifi, ethernet, wifi} becomes {ethernet, wifi}. The front is then the best kind, which
// currentBest relies on.
ConnectivityList ConnectivityManager::toSet(const ConnectivityList& list) {
  ConnectivityList set;
  std::set<int> seen;
  for (auto kind : list) {
    if (seen.insert(priority(kind)).second) set.push_back(kind);
  }
  std::stable_sort(set.begin(), set.end(), [](auto a, auto b) { return priority(a) > priority(b); });
  return set;
}

int ConnectivityManager::addCallback(NetworkChangeCallback callback) {
  callbacks_.emplace_back(nextId_, std::move(callback));
  return nextId_++;
}

void ConnectivityManager::removeCallback(int id) {
  auto it = std::find_if(callbacks_.begin(), callbacks_.end(), [id](const auto& entry) { return entry.first == id; });
  if (it != callbacks_.end()) callbacks_.erase(it);
}

void ConnectivityManager::onStreamList(const ConnectivityList& list) {
  if (disposed_) return;
  // The platform repeats itself: an equal list changes nothing.
  if (lastStreamList_ && *lastStreamList_ == list) return;
  lastStreamList_ = list;
  onNewResults(list);
}

// Only a change of the best rank has an effect. From {wifi} to {wifi, vpn} the rank stays 9, so no
// listener is called and currentResults_ keeps the old list. A first list of {none} likewise
// equals the starting rank 0 and leaves currentResults_ empty.
void ConnectivityManager::onNewResults(const ConnectivityList& list) {
  auto best = currentBest();
  int bestRank = best ? priority(*best) : 0;
  ConnectivityList set = toSet(list);
  ConnectivityKind first = set.empty() ? ConnectivityKind::none : set.front();
  int firstRank = priority(first);
  if (pendingResults_) {
    int pendingRank = pendingResults_->empty() ? 0 : priority(pendingResults_->front());
    // No return here: the list must still be compared with the applied one. With mobile (6)
    // applied and ethernet (10) waiting, {wifi, mobile} drops the wait and then counts as better,
    // 9 against 6.
    if (firstRank < pendingRank) {
      kLog.finer("the not active higher connection is gone");
      delayTimer_.cancel();
      pendingResults_.reset();
    } else if (firstRank == pendingRank) {
      pendingResults_ = set;
      // The running timer is not restarted, so repeated lists of the same rank cannot push the
      // change further away.
      return;
    }
  }
  kLog.info("connectivity changed from " + listText(currentResults_) + " to " + listText(list));
  if (firstRank > bestRank) {
    kLog.finer("new best connection " + enumName(first) + " better then current " + kindText(best));
    bool hadOne = best && *best != ConnectivityKind::none;
    // With no connection to lose there is nothing to wait for, and an empty registrationMode_ also
    // means applying at once.
    if (hadOne && registrationMode_ && registrationMode_() != pj::Mode::idle) {
      kLog.finer("start change connection from " + kindText(best) + " to " + enumName(first) + " with delay");
      callDelayed(set);
      return;
    }
    applyChanges(set);
  } else if (firstRank < bestRank) {
    kLog.finer("new best connection " + enumName(first) + " worse then current " + kindText(best));
    applyChanges(set);
  }
}

void ConnectivityManager::callDelayed(ConnectivityList set) {
  kLog.finer("call delayed");
  pendingResults_ = set;
  delayTimer_.cancel();
  bool initial = currentResults_.empty();
  // A copy, because a callback may add or remove listeners while the loop runs. The answers to
  // this early notice are ignored; only applyChanges removes listeners.
  auto listeners = callbacks_;
  for (auto& [id, callback] : listeners) (void)callback(false, true, initial);
  std::weak_ptr<bool> alive = alive_;
  delayTimer_ = rt::startTimer(kChangeDelay, [this, alive, set] {
    if (alive.lock() && !disposed_) applyChanges(set);
  });
}

void ConnectivityManager::applyChanges(const ConnectivityList& set) {
  bool wasEmpty = currentResults_.empty();
  // Stored before the calls, so a listener that asks currentBest() already sees the new
  // connection.
  currentResults_ = set;
  kLog.finer("changes applied -> change connection");
  auto best = currentBest();
  bool disconnected = !best || *best == ConnectivityKind::none;
  std::vector<int> done;
  auto listeners = callbacks_;
  for (auto& [id, callback] : listeners) {
    // A listener that returns true is finished and is removed after the loop; one that returns
    // false stays for the next change.
    if (callback(disconnected, false, wasEmpty)) done.push_back(id);
  }
  for (int id : done) removeCallback(id);
}

void ConnectivityManager::onDisconnectedWhileWaiting() {
  delayTimer_.cancel();
  if (pendingResults_) applyChanges(*pendingResults_);
}

void ConnectivityManager::subscribe() {
  std::weak_ptr<bool> alive = alive_;
  source_->subscribe([this, alive](const ConnectivityList& list) {
    if (alive.lock()) onStreamList(list);
  });
}

void ConnectivityManager::resume() {
  if (!disposed_) return;
  // Must come before subscribe(): the source may answer within the call, and onStreamList drops
  // lists while disposed_ is set. A list equal to the last one before dispose is still dropped as
  // a repeat.
  disposed_ = false;
  kLog.finer("resumed");
  subscribe();
}

void ConnectivityManager::dispose() {
  // Makes a second call harmless, as when the destructor follows an explicit dispose.
  if (disposed_) return;
  disposed_ = true;
  delayTimer_.cancel();
  source_->cancel();
  kLog.finer("disposed");
}

std::vector<std::string> ConnectivityManager::readyInterfaces() {
  std::vector<std::string> names;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return names;
  // getifaddrs gives one entry per address, so an interface with IPv4 and IPv6 comes up twice and
  // its name is kept once.
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!usableAddress(entry->ifa_addr)) continue;
    std::string name = entry->ifa_name ? entry->ifa_name : "";
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  freeifaddrs(list);
  return names;
}

rt::Task<void> ConnectivityManager::waitForNetworkReady() {
  auto start = rt::now();
  // With a 500 ms pause in a 5 s limit this makes about ten checks, the first without waiting.
  // Running out only logs, so the caller goes on without a network.
  while (rt::now() - start < kNetworkReadyLimit) {
    auto names = readyInterfaces();
    if (!names.empty()) {
      for (const auto& name : names) kLog.fine("Found network interface " + name);
      co_return;
    }
    auto pause = rt::delay(kNetworkReadyPoll);
    co_await pause;
  }
  kLog.warning("Network not ready");
}
