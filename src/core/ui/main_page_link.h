#pragma once
// What the main page hands to the views of its slots (top bar, sidebar):
// its screen switch, its badge rule, its voicemail animation, its layout and
// drawer. The main page fills mainPageLink() when it is built; until then
// the stand-ins below answer (no screen switch, no badges, a still
// animation, the wide layout).
#include <functional>
#include <optional>
#include <string>

#include "helper/observe.h"
#include "ui/screen.h"

// The section the telephony settings page opens at (the order is fixed).
enum class OpenTelSection { none, incomingCalls, outgoingCalls, forwarding, groupLogin };

struct SwitchRequest {
  SwitchRequest(Screen s, OpenTelSection section = OpenTelSection::none, std::string tab = "", bool dismiss = false)
      : screen(s), telephonySubSection(section), vmbTab(std::move(tab)), dismissMissedCallNotification(dismiss) {}
  Screen screen;
  OpenTelSection telephonySubSection = OpenTelSection::none;
  std::string vmbTab;
  bool dismissMissedCallNotification = false;
  bool operator==(const SwitchRequest&) const = default;
};

enum class AnimationChange { value };

// The main page's voicemail animation (0.0 .. 1.0): every animated badge
// follows its value.
class AnimationController : public Notifier<ChangeEvent<AnimationChange>> {
 public:
  virtual double value() const = 0;
  // Back and forth between 0.0 and 1.0 without end.
  virtual void repeatReverse() = 0;
  // To `target`, easing out.
  virtual void animateTo(double target) = 0;
};

// Jumps to its target; the stand-in until the main page gives its own.
class StillAnimation : public AnimationController {
 public:
  double value() const override { return value_; }
  void repeatReverse() override { set(1.0); }
  void animateTo(double target) override { set(target); }

 private:
  void set(double v) {
    if (v == value_) return;
    value_ = v;
    notify({AnimationChange::value});
  }
  double value_ = 0.0;
};

struct MainPageLink {
  static constexpr int kNarrowBelow = 600;

  std::function<void(const SwitchRequest&)> switchToScreen = [](const SwitchRequest&) {};
  // The badge rule; no screen: any unseen missed call, message or voicemail.
  std::function<bool(std::optional<Screen>)> shouldShowRedDot = [](std::optional<Screen>) { return false; };
  AnimationController* vmbAnimation = nullptr;
  std::function<Screen()> currentScreen = [] { return Screen::dialNumber; };
  std::function<bool()> settingsExpanded = [] { return false; };
  std::function<void(bool)> expandedChanged = [](bool) {};
  std::function<int()> windowWidth = [] { return 800; };
  std::function<void()> openDrawer = [] {};
  std::function<void()> closeDrawer = [] {};

  bool narrow() const { return windowWidth() < kNarrowBelow; }
  AnimationController& animation() const;
};

// The main worker's link, filled by the main page.
MainPageLink& mainPageLink();
