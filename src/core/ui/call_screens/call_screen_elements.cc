/*
 * Feeds the live parts of the call screen with their data. Each model hooks onto its source in the
 * constructor (the refresh clock, the call or a periodic timer) and lets go of it in the
 * destructor. Between the two, a tick or state change ends in a notification to the view, which is
 * skipped while the context is not mounted.
 */
#include "ui/call_screens/call_screen_elements.h"

#include "helper/time.h"
#include "pj/sip_enums.h"

namespace call_screens {

std::string callDurationText(const pj::UiCall* call) {
  if (!call) return formatDuration(std::chrono::milliseconds(0));
  return currentCallTimeString(CallTimes{call->isHeld, call->heldSince, call->callData.start});
}

// ------------------------------------------------------------- duration

CallDurationModel::CallDurationModel(UiCallPtr call, ViewContext& context)
    : call_(std::move(call)), context_(context), text_(callDurationText(call_.get())) {
  // The weak copy expires together with the model, so a tick that still arrives after its
  // destruction finds nothing to lock and does nothing.
  std::weak_ptr<bool> alive = alive_;
  RefreshClock::instance()
      .registerCallback(this,
                        [this, alive] {
                          if (alive.lock()) onTimeTick();
                        })
      .ignoreError();
}

CallDurationModel::~CallDurationModel() {
  *alive_ = false;
  RefreshClock::instance().unregisterCallback(this).ignoreError();
}

void CallDurationModel::setCall(UiCallPtr call) {
  call_ = std::move(call);
  onTimeTick();
}

void CallDurationModel::onTimeTick() {
  if (!context_.mounted()) return;
  std::string text = callDurationText(call_.get());
  if (text == text_) return;
  text_ = std::move(text);
  notify({ElementChange::text});
}

// ------------------------------------------------------------ state icon

std::string stateIconName(const pj::UiCall* call) {
  if (!call) return "call_end";
  switch (call->state()) {
    case pj::CallState::incoming: return "";
    case pj::CallState::calling: return "settings_phone";
    case pj::CallState::connected: return "phone_in_talk";
    case pj::CallState::held: return "phone_paused";
    case pj::CallState::disconnected: return "call_end";
  }
  return "call_end";
}

// call_ is declared before subscribed_, so subscribed_ is set from the call already moved into
// call_. With the two fields swapped it would stay empty and the destructor would deregister
// nothing.
StateIconModel::StateIconModel(UiCallPtr call, ViewContext& context)
    : call_(std::move(call)), subscribed_(call_), context_(context) {
  if (!call_) return;
  call_->registerVoidFor(
      {this},
      [this] {
        if (context_.mounted()) notify({ElementChange::state});
      },
      {static_cast<int>(CallChange::state)});
}

StateIconModel::~StateIconModel() {
  if (auto call = subscribed_.lock()) call->deregister({this});
}

std::string StateIconModel::stateText() const {
  return pj::callStateText(call_ ? call_->state() : pj::CallState::disconnected, context_.texts());
}

// ---------------------------------------------------------- ringing bell

RingingBellModel::RingingBellModel(ViewContext& context) : context_(context) {
  // No listener can be attached yet, so this first swing only sets playStart_ and brings swings_
  // to 1.
  play();
  timer_ = rt::startPeriodicTimer(kEvery, [this] { play(); });
}

RingingBellModel::~RingingBellModel() { timer_.cancel(); }

void RingingBellModel::play() {
  playStart_ = rt::nowMillis();
  swings_++;
  if (context_.mounted()) notify({ElementChange::swing});
}

// Clamped at both ends: with a start at 10000, a time of 10300 gives 0.5, anything from 10600 on
// gives 1, and a clock set back gives 0.
double RingingBellModel::progressAt(std::int64_t nowMillis) const {
  double done = static_cast<double>(nowMillis - playStart_) / static_cast<double>(kSwing.count());
  return done < 0 ? 0 : (done > 1 ? 1 : done);
}

// ----------------------------------------------------------------- menus

bool chooseMenuItem(const GetMenuItems& getMenuItems, const std::string& label) {
  if (!getMenuItems) return false;
  for (const auto& item : getMenuItems()) {
    if (item.label != label) continue;
    // An entry without an action still counts as found.
    if (item.action) item.action();
    return true;
  }
  return false;
}

}  // namespace call_screens
