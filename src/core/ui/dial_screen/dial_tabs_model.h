#pragma once
// DialScreenWrapper's state: the three tabs of the dialling screen (dial
// pad, call log, contacts), the tab strip's background, and the last tab
// used, stored in the userInterface section so the screen opens on it again.
// Main worker only.
#include "config/config_listening.h"
#include "config/pui_settings.h"
#include "helper/observe.h"
#include "ui/elements/helper.h"

enum class DialTabsChange { tab };

template <>
struct EnumInfo<DialTabsChange> {
  static constexpr std::string_view typeName = "DialTabsChange";
  static constexpr std::array<std::string_view, 1> names{"tab"};
};

// The strip matches the page above it.
enum class TabStripBackground { dialpad, surfaceContainerLow };

class DialTabsModel : public Notifier<ChangeEvent<DialTabsChange>>, public ConfigListeningMixin {
 public:
  explicit DialTabsModel(DialscreenTab initialTab);
  ~DialTabsModel() override;

  DialscreenTab current() const { return static_cast<DialscreenTab>(controller_.index()); }
  elements::TabController& controller() { return controller_; }
  TabStripBackground background() const { return background_; }
  static TabStripBackground backgroundFor(DialscreenTab tab);
  rt::Task<void> ready() const { return ready_; }

  // Switches the tab; once settled it is stored (not awaited). The same
  // tab does nothing.
  void select(DialscreenTab tab) { controller_.animateTo(static_cast<int>(tab)); }
  // The main page's tab for the screen; a different one switches.
  void setInitialTab(DialscreenTab tab);

 private:
  void onTabSettled();

  DialscreenTab initialTab_;
  elements::TabController controller_;
  TabStripBackground background_ = TabStripBackground::dialpad;
  rt::Task<void> ready_;
};
