#include "register_outcome.h"

#include <map>

namespace pjw {
namespace {

thread_local std::optional<RegisterOutcome> underWay;
thread_local std::vector<const void*> timeouts;

struct Drops {
  DropCount count;
  std::chrono::steady_clock::time_point lastSeen{};
};
// By refresher; a refresher that went quiet long ago is forgotten.
thread_local std::map<const void*, Drops> drops;
constexpr std::size_t kDropsKept = 64;
constexpr std::chrono::minutes kDropsForgotten{10};

}  // namespace

const std::optional<RegisterOutcome>& registerOutcomeUnderWay() { return underWay; }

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
  if (refresher == nullptr || belle_sip_refresher_get_expires(refresher) <= 0) return false;
  const belle_sip_client_transaction_t* transaction = belle_sip_refresher_get_transaction(refresher);
  const belle_sip_response_t* answer =
      transaction != nullptr ? belle_sip_transaction_get_response(BELLE_SIP_TRANSACTION(transaction)) : nullptr;
  if (answer == nullptr || belle_sip_response_get_status_code(answer) / 100 != 2) return false;
  if (const belle_sip_header_contact_t* own = belle_sip_refresher_get_contact(refresher)) {
    const int expires = belle_sip_header_contact_get_expires(own);
    if (expires >= 0) return expires == 0;
  }
  auto* message = BELLE_SIP_MESSAGE(const_cast<belle_sip_response_t*>(answer));
  const auto* expires = belle_sip_message_get_header_by_type(message, belle_sip_header_expires_t);
  return expires != nullptr && belle_sip_header_expires_get_expires(expires) == 0;
}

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
    drops.erase(refresher);
    return RefresherFate::stoppedDropping;
  }
  // A connection that could not be made, and never a 200 before.
  if (answered || status != 503 || seen.count.lastOk != std::chrono::steady_clock::time_point{}) {
    return RefresherFate::kept;
  }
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
