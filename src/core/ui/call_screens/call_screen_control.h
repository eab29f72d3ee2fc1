#pragma once
// What the call views use of call control (cc()): the calls, the actions on
// them and the identity. The default forwards to the worker's call control;
// tests install their own over a repository of real calls.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/identity.h"
#include "helper/json.h"
#include "pj/sip_enums.h"
#include "pj/types/named_uri.h"
#include "pj/ui_call.h"
#include "runtime/task.h"

namespace call_screens {

using UiCallPtr = std::shared_ptr<pj::UiCall>;

class CallScreenControl {
 public:
  virtual ~CallScreenControl() = default;
  // The visible calls in the order they came.
  virtual std::vector<UiCallPtr> getAll() const = 0;
  // Grouped by the given states, in that order.
  virtual std::vector<UiCallPtr> getByState(const std::vector<pj::CallState>& states) const = 0;
  virtual void doHangup() = 0;
  virtual void answer(UiCallPtr call) = 0;
  // Acts on the conference or the main call.
  virtual void toggleHold() = 0;
  virtual void toggleMic() = 0;
  virtual void splitConference() = 0;
  // Makes `call` the main call; with `second` a conference of the two.
  virtual void setNewMain(UiCallPtr call, UiCallPtr second) = 0;
  // Dials, holding the active calls first.
  virtual rt::Task<UiCallPtr> doCall(std::optional<std::string> number, std::optional<pj::NamedUri> uri,
                                     std::optional<Json> headers) = 0;
  virtual const Identity& identity() const = 0;
};

// The calling worker's: the installed one, else the one over cc() (defined
// with the views, which see call control).
CallScreenControl& callScreenControl();
// Null: back to cc().
void installCallScreenControl(CallScreenControl* control);

}  // namespace call_screens
