#pragma once
// How call views follow their calls: every change of the main call and of
// the conference's second call redraws the view once per delivery, while
// it is shown. An owned helper: it cancels exactly the subscriptions it
// made, on the calls it made them on, when asked or when it goes.
//
// It also makes the blind-transfer action: the user picks a target on the
// dial screen (NrSearch) and the call is transferred there.
#include <functional>
#include <memory>
#include <vector>

#include "pj/ui_call.h"
#include "ui/view_context.h"

namespace call_screens {

using UiCallPtr = std::shared_ptr<pj::UiCall>;

class CallStateMixin {
 public:
  using ChangeCallback = std::function<void(const std::vector<CallEvent>&)>;

  CallStateMixin(ViewContext& context, std::function<void()> redraw);
  ~CallStateMixin();
  CallStateMixin(const CallStateMixin&) = delete;
  CallStateMixin& operator=(const CallStateMixin&) = delete;

  // Subscribes to every change of each call that is present; replaces an
  // earlier registration.
  void registerStateCallBacks(UiCallPtr mainCall, UiCallPtr secondCall, ChangeCallback onChange = nullptr);
  void deregisterStateCallBacks();

  // The action of a blind-transfer button: the party's name is taken now.
  std::function<void()> blindTransfer(const UiCallPtr& call) const;

 private:
  void eventCausesRedraw(const std::vector<CallEvent>& events);

  ViewContext& context_;
  std::function<void()> redraw_;
  ChangeCallback onChange_;
  std::vector<std::weak_ptr<pj::UiCall>> subscribed_;
};

}  // namespace call_screens
