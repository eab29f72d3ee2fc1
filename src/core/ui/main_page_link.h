#pragma once
// What the main page hands to the views of its slots (top bar, sidebar):
// its screen switch, its badge rule, its voicemail animation, its layout and
// drawer. The main page attaches its state while it is shown; until then
// stand-ins answer (no screen switch, no badges, a resting animation, the
// wide layout). The views redraw when the page tells it redrew.
#include <functional>
#include <optional>
#include <string>

#include "helper/observe.h"
#include "ui/main_page/home_types.h"
#include "ui/main_page/vmb_animation.h"
#include "ui/screen.h"

class MyHomePageState;

struct SwitchRequest {
  SwitchRequest(Screen s, OpenTelSection section = OpenTelSection::none, std::string tab = "", bool dismiss = true)
      : screen(s), telephonySubSection(section), vmbTab(std::move(tab)), dismissMissedCallNotification(dismiss) {}
  Screen screen;
  OpenTelSection telephonySubSection = OpenTelSection::none;
  std::string vmbTab;  // "" for none
  bool dismissMissedCallNotification = true;
  bool operator==(const SwitchRequest&) const = default;
};

enum class PageChange { redrawn };

struct MainPageLink : public Notifier<ChangeEvent<PageChange>> {
  static constexpr int kNarrowBelow = 600;

  std::function<void(const SwitchRequest&)> switchToScreen = [](const SwitchRequest&) {};
  // The badge rule; no screen: any unseen missed call, message or voicemail.
  std::function<bool(std::optional<Screen>)> shouldShowRedDot = [](std::optional<Screen>) { return false; };
  VmbAnimation* vmbAnimation = nullptr;
  std::function<Screen()> currentScreen = [] { return Screen::dialNumber; };
  std::function<bool()> settingsExpanded = [] { return false; };
  std::function<void(bool)> expandedChanged = [](bool) {};
  std::function<int()> windowWidth = [] { return 800; };
  std::function<void()> openDrawer = [] {};
  std::function<void()> closeDrawer = [] {};

  bool narrow() const { return windowWidth() < kNarrowBelow; }
  VmbAnimation& animation() const;

  // The main page's state behind every operation; detach puts the
  // stand-ins back.
  void attach(MyHomePageState& page, std::function<int()> windowWidth);
  void detach();
  // The page redrew: its state (search, calls, badges) may have changed.
  void pageRedrawn() { notify({PageChange::redrawn}); }
};

// The main worker's link.
MainPageLink& mainPageLink();
