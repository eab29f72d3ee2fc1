/*
 * Holds what belle-sip reports of each REGISTER's end and reins in refreshers that would retry
 * without pause. A RegisterOutcomeScope publishes one outcome while it lives, and two functions
 * put in the place of belle-sip's calls decide whether a 423 is followed and how long a retry at
 * once waits. The pacing reaches only refreshers with an entry in listened, which
 * setRefresherListener or a first 423 creates. The state is thread_local, so calls that belong
 * together must come from the same thread.
 */
#include "register_outcome.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "redirects/redirected_calls.h"

namespace pjw {
namespace {

thread_local std::optional<RegisterOutcome> underWay;
// The refresher a 423 not followed stopped, while its listener is told.
thread_local const void* endedByTooBrief = nullptr;
// Bare addresses with no reference held: a refresher may be gone by the time its entry is taken,
// so they serve for comparison only.
thread_local std::vector<const void*> timeouts;

struct Drops {
  DropCount count;
  std::chrono::steady_clock::time_point lastSeen{};
};
// By refresher; a refresher that went quiet long ago is forgotten.
thread_local std::map<const void*, Drops> drops;
constexpr std::size_t kDropsKept = 64;
constexpr std::chrono::minutes kDropsForgotten{10};

struct Listened {
  belle_sip_refresher_listener_t listener = nullptr;
  void* context = nullptr;
  std::optional<std::chrono::steady_clock::time_point> lastFollowed;  // the last 423 followed
  std::optional<std::chrono::steady_clock::time_point> lastAtOnce;    // when its last retry at once went
};
// By live refresher: an entry goes with its refresher (a weak reference),
// so an address found here is a refresher's.
thread_local std::map<const void*, Listened> listened;

void forgetRefresher(void*, belle_sip_object_t* refresher) { listened.erase(refresher); }

Listened& listenedOf(belle_sip_refresher_t* refresher) {
  auto [entry, added] = listened.try_emplace(refresher);
  // The weak reference is taken once, together with the entry. Without its callback a new
  // refresher at a reused address would inherit the old one's listener and times.
  if (added) belle_sip_object_weak_ref(refresher, &forgetRefresher, nullptr);
  return entry->second;
}

// Instead of belle-sip's own calls of belle_sip_timeout_source_new: a
// refresher's timer of no delay waits by pacedRetryDelay.
belle_sip_source_t* pacedTimeoutSource(belle_sip_source_func_t func, void* data, unsigned int delayMs) {
  if (delayMs == 0) {
    // data can be whatever a timer is given, so it is only compared as an address and not read; a
    // timer whose data has no entry keeps its zero delay.
    if (auto entry = listened.find(data); entry != listened.end()) {
      const auto now = std::chrono::steady_clock::now();
      const std::chrono::milliseconds delay = pacedRetryDelay(entry->second.lastAtOnce, now);
      // Stores when the retry will go, not when it was asked for, so several of them line up. With
      // the last at 100 s, one asked at 103 s waits 7 s and is noted for 110 s; another asked at
      // 104 s then waits 16 s, until 120 s.
      entry->second.lastAtOnce = now + delay;
      if (delay.count() > 0) {
        belle_sip_message("refresher [%p]: a retry at once again within %lld s waits %lld ms", data,
                          static_cast<long long>(kQuickDrop.count()), static_cast<long long>(delay.count()));
      }
      delayMs = static_cast<unsigned int>(delay.count());
    }
  }
  return belle_sip_timeout_source_new(func, data, delayMs);
}

// The seconds a refresher's request asked for: its Expires, else its
// Contact's expires; -1 when it names none.
long askedSeconds(const belle_sip_request_t* request) {
  auto* message = BELLE_SIP_MESSAGE(const_cast<belle_sip_request_t*>(request));
  if (const auto* expires = belle_sip_message_get_header_by_type(message, belle_sip_header_expires_t)) {
    return belle_sip_header_expires_get_expires(expires);
  }
  if (const auto* contact = belle_sip_message_get_header_by_type(message, belle_sip_header_contact_t)) {
    return belle_sip_header_contact_get_expires(contact);
  }
  return -1;
}

// The Min-Expires of an answer as belle-sip reads it (the stack's number
// reader wrote it, stack_numbers.h); 0 when absent.
long leastSeconds(const belle_sip_response_t* answer) {
  auto* message = BELLE_SIP_MESSAGE(const_cast<belle_sip_response_t*>(answer));
  const belle_sip_header_t* header = belle_sip_message_get_header(message, "Min-Expires");
  const char* value = header != nullptr ? belle_sip_header_get_unparsed_value(const_cast<belle_sip_header_t*>(header))
                                        : nullptr;
  return value != nullptr ? std::atol(value) : 0;
}

// Instead of belle-sip's own calls of belle_sip_refresher_refresh.
int refreshUnlessTooBrief(belle_sip_refresher_t* refresher, int expires) {
  const belle_sip_client_transaction_t* transaction = belle_sip_refresher_get_transaction(refresher);
  const belle_sip_response_t* answer =
      transaction != nullptr ? belle_sip_transaction_get_response(BELLE_SIP_TRANSACTION(transaction)) : nullptr;
  // Only a refresh whose last answer is a 423 is judged below; with no answer, or another status,
  // it goes straight on.
  if (answer == nullptr || belle_sip_response_get_status_code(answer) != 423) {
    return belle_sip_refresher_refresh(refresher, expires);
  }
  Listened& entry = listenedOf(refresher);
  const long asked = askedSeconds(belle_sip_transaction_get_request(BELLE_SIP_TRANSACTION(transaction)));
  const auto now = std::chrono::steady_clock::now();
  if (followTooBrief(asked, leastSeconds(answer), entry.lastFollowed, now)) {
    entry.lastFollowed = now;
    return belle_sip_refresher_refresh(refresher, expires);
  }
  belle_sip_warning("refresher [%p]: a 423 that asks for %d s after %ld s asked is a failure",
                    static_cast<void*>(refresher), expires, asked);
  belle_sip_refresher_stop(refresher);
  const char* phrase = belle_sip_response_get_reason_phrase(answer);
  // Set just around the listener's call, so endedByIntervalTooBriefGuard holds only for what the
  // listener does during it.
  endedByTooBrief = refresher;
  if (entry.listener != nullptr) entry.listener(refresher, entry.context, 423, phrase != nullptr ? phrase : "", 0);
  endedByTooBrief = nullptr;
  return -1;
}

}  // namespace

bool followTooBrief(long asked, long least, std::optional<std::chrono::steady_clock::time_point> lastFollowed,
                    std::chrono::steady_clock::time_point now) {
  // An absent Min-Expires comes in as 0 and is not followed. With 3600 asked, 7200 raises the
  // interval and 3600 does not. A request that named no time comes in as -1, so a positive value
  // always raises it.
  if (least <= 0 || least <= asked) return false;
  return !lastFollowed || now - *lastFollowed > kQuickDrop;
}

std::chrono::milliseconds pacedRetryDelay(std::optional<std::chrono::steady_clock::time_point> lastAtOnce,
                                          std::chrono::steady_clock::time_point now) {
  if (!lastAtOnce || now - *lastAtOnce >= kQuickDrop) return std::chrono::milliseconds(0);
  // Rounded up, so the timer does not end a fraction of a millisecond before kQuickDrop has
  // passed. A lastAtOnce still to come makes the difference negative and the wait longer than
  // kQuickDrop.
  return std::chrono::ceil<std::chrono::milliseconds>(kQuickDrop - (now - *lastAtOnce));
}

bool installRefresherGuards(std::string* missing) {
  static std::mutex mutex;
  static bool installed = false;
  std::lock_guard lock(mutex);
  // A failed attempt leaves installed false, so the next call tries again; once in place, later
  // calls leave missing untouched.
  if (!installed) {
    installed = redirectGroup(RedirectGroup::refresherGuards,
                              {{"belle_sip_refresher_refresh", reinterpret_cast<void*>(&refreshUnlessTooBrief)},
                               {"belle_sip_timeout_source_new", reinterpret_cast<void*>(&pacedTimeoutSource)}},
                              missing);
  }
  return installed;
}

void setRefresherListener(belle_sip_refresher_t* refresher, belle_sip_refresher_listener_t listener, void* context) {
  Listened& entry = listenedOf(refresher);
  entry.listener = listener;
  entry.context = context;
  // A newly set listener starts with no 423 followed, but lastAtOnce stays, so the pacing of
  // retries carries on.
  entry.lastFollowed.reset();
  belle_sip_refresher_set_listener(refresher, listener, context);
}

const std::optional<RegisterOutcome>& registerOutcomeUnderWay() { return underWay; }

bool endedByIntervalTooBriefGuard(const void* refresher) { return refresher != nullptr && refresher == endedByTooBrief; }

// The outcome before this one is put aside and comes back in the destructor, so scopes may nest
// but must end in reverse order. Only belle-sip's own 408 is noted as a timeout; a 408 the
// registrar sent is an answer.
RegisterOutcomeScope::RegisterOutcomeScope(RegisterOutcome outcome) : before_(std::move(underWay)) {
  if (outcome.status == 408 && !outcome.answered) timeouts.push_back(outcome.refresher);
  underWay = std::move(outcome);
}

RegisterOutcomeScope::~RegisterOutcomeScope() { underWay = std::move(before_); }

std::vector<const void*> takeRegisterTimeouts() {
  std::vector<const void*> taken;
  taken.swap(timeouts);
  return taken;
}

bool keptNoBinding(const RegisterOutcome& outcome) {
  auto* refresher = static_cast<belle_sip_refresher_t*>(const_cast<void*>(outcome.refresher));
  // A refresher whose expiry is 0 is unregistering, where keeping no binding is what was asked.
  if (refresher == nullptr || belle_sip_refresher_get_expires(refresher) <= 0) return false;
  const belle_sip_client_transaction_t* transaction = belle_sip_refresher_get_transaction(refresher);
  const belle_sip_response_t* answer =
      transaction != nullptr ? belle_sip_transaction_get_response(BELLE_SIP_TRANSACTION(transaction)) : nullptr;
  if (answer == nullptr || belle_sip_response_get_status_code(answer) / 100 != 2) return false;
  if (const belle_sip_header_contact_t* own = belle_sip_refresher_get_contact(refresher)) {
    const int expires = belle_sip_header_contact_get_expires(own);
    // The Contact's own value wins: with 3600 there the binding counts as kept even if the Expires
    // header says 0. A negative value names no time, and the header decides.
    if (expires >= 0) return expires == 0;
  }
  auto* message = BELLE_SIP_MESSAGE(const_cast<belle_sip_response_t*>(answer));
  const auto* expires = belle_sip_message_get_header_by_type(message, belle_sip_header_expires_t);
  return expires != nullptr && belle_sip_header_expires_get_expires(expires) == 0;
}

// 200, drop, 200, drop, 200, drop takes inARow to 1, 2 and 3, and the third returns true. A 2xx
// leaves the count alone, since one comes between any two drops. A failure that was answered, is
// no 503 or comes later than kQuickDrop resets it; a close that was not right after a registration
// changes nothing.
bool noteDrop(DropCount& count, int status, bool answered, bool closedAfterRegistration,
              std::chrono::steady_clock::time_point now) {
  if (status >= 200 && status < 300) {
    count.lastOk = now;
    count.okSinceDrop = true;
    return false;
  }
  // A failed connection (503 of belle-sip's own) within kQuickDrop of a 200;
  // anything else ends the run.
  if (answered || status != 503 || count.lastOk == std::chrono::steady_clock::time_point{} ||
      now - count.lastOk > kQuickDrop) {
    count.inARow = 0;
    return false;
  }
  // Only a close the registrar made right after its 200 is a drop: not one
  // the phone made, not one after another message.
  if (!closedAfterRegistration) return false;
  // Further failures before the next 200 are retries of the same drop.
  if (!count.okSinceDrop) return false;
  count.okSinceDrop = false;
  return ++count.inARow >= kDropsTolerated;
}

RefresherFate stopRefresherThatKeepsDropping(belle_sip_refresher_t* refresher, int status, bool answered,
                                             bool closedAfterRegistration) {
  const auto now = std::chrono::steady_clock::now();
  if (drops.size() > kDropsKept) {
    std::erase_if(drops, [now](const auto& entry) { return now - entry.second.lastSeen > kDropsForgotten; });
  }
  Drops& seen = drops[refresher];
  seen.lastSeen = now;
  if (noteDrop(seen.count, status, answered, closedAfterRegistration, now)) {
    belle_sip_warning("the registrar closed the connection right after registering, %d times in a row: "
                      "refresher [%p] stopped", seen.count.inARow, static_cast<void*>(refresher));
    belle_sip_refresher_stop(refresher);
    // Erased last, after the warning has read the count through seen, which must not be used from
    // here on.
    drops.erase(refresher);
    return RefresherFate::stoppedDropping;
  }
  // A connection that could not be made, and never a 200 before.
  if (answered || status != 503 || seen.count.lastOk != std::chrono::steady_clock::time_point{}) {
    return RefresherFate::kept;
  }
  // Reached only by a 503 of belle-sip's own with no 2xx noted before: a lastOk still at its
  // default value stands for never.
  belle_sip_message("refresher [%p] made no connection: stopped, the account tries again", static_cast<void*>(refresher));
  belle_sip_refresher_stop(refresher);
  return RefresherFate::stoppedNeverRegistered;
}

RegisterConnection registerConnectionOf(const std::optional<RegisterOutcome>& outcome, bool wasUp) {
  // belle-sip says 503 of a REGISTER it could not send or whose connection
  // failed before an answer.
  if (!outcome || outcome->answered || outcome->status != 503) return RegisterConnection::none;
  return wasUp ? RegisterConnection::lost : RegisterConnection::notMade;
}

}  // namespace pjw
