#include "register_outcome.h"

namespace pjw {
namespace {

thread_local std::optional<RegisterOutcome> underWay;
thread_local std::vector<const void*> timeouts;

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

RegisterConnection registerConnectionOf(const std::optional<RegisterOutcome>& outcome, bool wasUp) {
  // belle-sip says 503 of a REGISTER it could not send or whose connection
  // failed before an answer.
  if (!outcome || outcome->answered || outcome->status != 503) return RegisterConnection::none;
  return wasUp ? RegisterConnection::lost : RegisterConnection::notMade;
}

}  // namespace pjw
