/*
 * Holds at most one pending number selection per thread and reports its start and end through two
 * callbacks. finish() runs the selection's own completion and then clears it. abort() drops it,
 * also when a call change from the CallsView shows that its calls are gone.
 */
#include "contacts/nr_search.h"

namespace contacts {
namespace {
std::shared_ptr<CallsView>& callsSlot() {
  thread_local std::shared_ptr<CallsView> calls;
  return calls;
}
}  // namespace

void setCallsView(std::shared_ptr<CallsView> calls) { callsSlot() = std::move(calls); }

NrSearch& NrSearch::instance() {
  thread_local NrSearch search(callsSlot());
  // Calls installed after the holder was made are followed from then on.
  if (search.calls_ != callsSlot()) search.follow(callsSlot());
  return search;
}

NrSearch::NrSearch(std::shared_ptr<CallsView> calls) { follow(std::move(calls)); }

void NrSearch::follow(std::shared_ptr<CallsView> calls) {
  // The old subscription goes first, so the former view cannot report into this object any more.
  subscription_.reset();
  calls_ = std::move(calls);
  if (calls_) subscription_ = calls_->listen([this] { onCallCountChanged(); });
}

NrSearch::~NrSearch() { subscription_.reset(); }

void NrSearch::start(PhoneNrSearch search) {
  pending_ = std::move(search);
  generation_++;
  if (onStarted_) onStarted_();
}

rt::Task<std::optional<std::string>> NrSearch::finish(ChosenTarget target) {
  if (!pending_ || !pending_->complete) co_return std::nullopt;
  // A selection finished at generation 3 leaves the next one alone: a start() during the wait
  // makes it 4, and neither clearing nor the done callback happens.
  uint64_t generation = generation_;
  auto completing = pending_->complete(std::move(target));
  std::optional<std::string> call = co_await completing;
  // Only the selection that was finished is cleared, not one started meanwhile.
  if (pending_ && generation_ == generation) {
    pending_.reset();
    if (onDone_) onDone_(false);
  }
  co_return call;
}

void NrSearch::abort() {
  if (!pending_) return;
  pending_.reset();
  if (onDone_) onDone_(true);
}

void NrSearch::onCallCountChanged() {
  if (!pending_ || !calls_) return;
  if (calls_->visibleCallCount() == 0) {
    abort();
    return;
  }
  if (pending_->callId && calls_->isDisconnected(*pending_->callId)) abort();
}

}  // namespace contacts
