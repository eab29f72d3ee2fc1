/*
 * Keeps a view in step with up to two calls and builds the action that transfers one of them.
 * Registration puts this object's address as the key on each call, and the same key takes it off
 * again. The calls are remembered weakly, so following a call does not keep it alive.
 */
#include "ui/call_screens/call_state_mixin.h"

#include "contacts/nr_search.h"
#include "l10n/s.h"
#include "ui/call_screens/call_screen_control.h"

namespace call_screens {

CallStateMixin::CallStateMixin(ViewContext& context, std::function<void()> redraw)
    : context_(context), redraw_(std::move(redraw)) {}

CallStateMixin::~CallStateMixin() { deregisterStateCallBacks(); }

void CallStateMixin::registerStateCallBacks(UiCallPtr mainCall, UiCallPtr secondCall, ChangeCallback onChange) {
  // Has to come before onChange_ is set, because deregistering also clears onChange_.
  deregisterStateCallBacks();
  onChange_ = std::move(onChange);
  for (const auto& call : {mainCall, secondCall}) {
    if (!call) continue;
    call->registerCallback({this}, [this](const std::vector<CallEvent>& events) { eventCausesRedraw(events); });
    subscribed_.push_back(call);
  }
}

void CallStateMixin::deregisterStateCallBacks() {
  for (const auto& weak : subscribed_) {
    if (auto call = weak.lock()) call->deregister({this});
  }
  subscribed_.clear();
  onChange_ = nullptr;
}

void CallStateMixin::eventCausesRedraw(const std::vector<CallEvent>& events) {
  if (!context_.mounted()) return;
  // Runs before the redraw, so what the callback changes in the view is already in the picture
  // drawn next.
  if (onChange_) onChange_(events);
  if (redraw_) redraw_();
}

namespace {

rt::Task<std::optional<std::string>> transferToChosen(std::weak_ptr<pj::UiCall> weak, contacts::ChosenTarget target) {
  auto call = weak.lock();
  if (!call) co_return std::nullopt;
  pj::NamedUri to;
  if (target.uri) {
    to = *target.uri;
  } else {
    // A bare number becomes a URI with the parameters of the identity in use when the target is
    // chosen, not when the button was built.
    auto params = callScreenControl().identity().params();
    to = pj::NamedUri(target.number.value_or(""), &params);
  }
  call->transferTo(to);
  co_return std::nullopt;
}

}  // namespace

// The action captures only strings and a weak call, not this object, so it may outlive the view.
// If the call is gone by the time a target is chosen, the transfer does nothing.
std::function<void()> CallStateMixin::blindTransfer(const UiCallPtr& call) const {
  const std::string header = context_.texts().chooseTransferTargetFor(call->remoteInfo.getPuiName());
  std::weak_ptr<pj::UiCall> weak = call;
  const std::string callId = std::to_string(call->callId);
  return [header, weak, callId] {
    contacts::PhoneNrSearch search;
    search.header = header;
    search.callId = callId;
    search.complete = [weak](contacts::ChosenTarget target) { return transferToChosen(weak, std::move(target)); };
    contacts::NrSearch::instance().start(std::move(search));
  };
}

}  // namespace call_screens
