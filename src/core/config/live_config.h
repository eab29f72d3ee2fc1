#pragma once
// LiveConfig: run-time settings that are never stored. They start at fixed
// values in every run; each change is announced as a LiveCfgEvent naming
// the setting, so components register for the kinds they care about:
//
//   LiveConfig::instance().registerFor({this}, cb, {int(LiveCfgChange::enableIdentity)});
//
// One instance per worker (used in the main worker), made on first use.
#include <optional>

#include "config/enum_names.h"
#include "helper/observe.h"

// Positions are the notifier's event kinds: never reorder.
enum class LiveCfgChange { shuttingDownPj, enableIdentity, useDarkMode, visiblityChanged };

template <>
struct EnumInfo<LiveCfgChange> {
  static constexpr std::string_view typeName = "LiveCfgChange";
  static constexpr std::array<std::string_view, 4> names{"shuttingDownPj", "enableIdentity", "useDarkMode",
                                                         "visiblityChanged"};
};

using LiveCfgEvent = ChangeEvent<LiveCfgChange>;

class LiveConfig : public Notifier<LiveCfgEvent> {
 public:
  static LiveConfig& instance();

  // The SIP identity may be enabled (registered).
  bool enableIdentity() const { return enableIdentity_; }
  // The dark theme is in use; none: the theme follows the desktop.
  std::optional<bool> useDarkMode() const { return useDarkMode_; }
  bool appIsVisible() const { return appIsVisible_; }

  // Each setter stores the value and then announces its change; setting the
  // current value announces nothing.
  void setEnableIdentity(bool value);
  void setUseDarkMode(bool value);
  void setAppIsVisible(bool value);

  LiveConfig();

 private:
  bool enableIdentity_ = true;
  std::optional<bool> useDarkMode_;
  bool appIsVisible_ = true;
};
