#pragma once
// What every part of the call screen shows: the running call duration, the
// call state icon with the ringing bell, and the round action button.
// Models only; the views are in views/call_screens/.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/observe.h"
#include "pj/ui_call.h"
#include "runtime/clock.h"
#include "ui/view_context.h"

namespace call_screens {

using UiCallPtr = std::shared_ptr<pj::UiCall>;

// "00:00:00" without a call; else the time on hold while the user holds it,
// otherwise the time since the call record's start (the answer, once answered).
std::string callDurationText(const pj::UiCall* call);

enum class ElementChange { text, state, swing };

// A running duration: ticks with the worker's RefreshClock while it lives
// and announces `text` only when the text changed, so a view redraws about
// once a second.
class CallDurationModel : public Notifier<ChangeEvent<ElementChange>> {
 public:
  CallDurationModel(UiCallPtr call, ViewContext& context);
  ~CallDurationModel() override;
  CallDurationModel(const CallDurationModel&) = delete;
  CallDurationModel& operator=(const CallDurationModel&) = delete;

  const std::string& text() const { return text_; }
  // The owner rebuilt with another call.
  void setCall(UiCallPtr call);

 private:
  void onTimeTick();

  UiCallPtr call_;
  ViewContext& context_;
  std::string text_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The Material icon of a call's state; "" while it rings (the bell shows).
std::string stateIconName(const pj::UiCall* call);

// The state icon: follows only `state` changes of the call it was made for,
// and leaves exactly that call when it goes, whatever call it draws by then.
class StateIconModel : public Notifier<ChangeEvent<ElementChange>> {
 public:
  StateIconModel(UiCallPtr call, ViewContext& context);
  ~StateIconModel() override;
  StateIconModel(const StateIconModel&) = delete;
  StateIconModel& operator=(const StateIconModel&) = delete;

  bool ringing() const { return stateIconName(call_.get()).empty(); }
  std::string iconName() const { return stateIconName(call_.get()); }
  // What the icon says, in the context's language ("Connected"): screen
  // readers would read the icon font's ligature.
  std::string stateText() const;
  // Draws `call` from now on; the subscription stays on the first call.
  void setCall(UiCallPtr call) { call_ = std::move(call); }

 private:
  UiCallPtr call_;
  std::weak_ptr<pj::UiCall> subscribed_;
  ViewContext& context_;
};

// The ringing bell: swings for 600 ms once every second while it lives.
// Each start of a swing announces `swing`; the view animates it.
class RingingBellModel : public Notifier<ChangeEvent<ElementChange>> {
 public:
  static constexpr rt::Duration kSwing{600};
  static constexpr rt::Duration kEvery{1000};

  explicit RingingBellModel(ViewContext& context);
  ~RingingBellModel() override;
  RingingBellModel(const RingingBellModel&) = delete;
  RingingBellModel& operator=(const RingingBellModel&) = delete;

  // How far the current swing is, 0 to 1 (1 at rest).
  double progressAt(std::int64_t nowMillis) const;
  int swings() const { return swings_; }

 private:
  void play();

  ViewContext& context_;
  std::int64_t playStart_ = 0;
  int swings_ = 0;
  rt::Timer timer_;
};

// One entry of a button's menu.
struct MenuItem {
  std::string label;
  std::function<void()> action;
};
using GetMenuItems = std::function<std::vector<MenuItem>()>;

// Runs the action of the first entry labelled `label`, asking for the
// entries again; false when none has that label.
bool chooseMenuItem(const GetMenuItems& getMenuItems, const std::string& label);

// The conference's picture (IconButtonSpec::picture).
inline constexpr const char* kConferencePicture = "images/conference.svg";

// What makeIconButton draws: a circle of `color` with `innerSpace` around
// the icon (a Material icon drawn white, or a picture file boxed into
// `iconSize`).
struct IconButtonSpec {
  static constexpr std::uint32_t kDisabledGrey = 0xFF9E9E9E;

  std::string icon;     // Material icon name
  std::string picture;  // or a picture file, relative to the assets folder ("images/…")
  std::uint32_t color = 0xFF616161;
  std::optional<std::string> tooltip;
  std::function<void()> onPressed;
  double iconSize = 25;
  double innerSpace = 10;
  bool disabled = false;
  GetMenuItems getMenuItems;
  std::string key;  // the widget name

  std::uint32_t circleColor() const { return disabled ? kDisabledGrey : color; }
  double opacity() const { return disabled ? 0.4 : 1.0; }
  // None when disabled or when the button opens a menu.
  std::function<void()> pressAction() const { return disabled || getMenuItems ? nullptr : onPressed; }
};

// Material colours the call screen uses.
namespace material {
constexpr std::uint32_t grey700 = 0xFF616161;
constexpr std::uint32_t red900 = 0xFFB71C1C;
constexpr std::uint32_t green = 0xFF4CAF50;
constexpr std::uint32_t cyan600 = 0xFF00ACC1;
}  // namespace material

}  // namespace call_screens
