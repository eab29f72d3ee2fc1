#pragma once
// The registration indicator's model: a circle coloured by the account's
// registration mode, its text and tooltip, and what a click does (register
// again, switch the account on or off). It follows call control's
// registration, LiveConfig's enableIdentity and the host's network.
//
// "No network" shows once the connectivity manager reported no network,
// also while call control still reports registered, until the network
// returns or the account registers anew.
#include <optional>
#include <string>

#include "config/enum_names.h"
#include "helper/observe.h"
#include "pj/sip_enums.h"
#include "runtime/clock.h"
#include "ui/app_colors.h"
#include "ui/view_context.h"

enum class NextAction { reregister, enable, disable, none };

template <>
struct EnumInfo<NextAction> {
  static constexpr std::string_view typeName = "NextAction";
  static constexpr std::array<std::string_view, 4> names{"reregister", "enable", "disable", "none"};
};

enum class CircleChange { redraw };
using CircleEvent = ChangeEvent<CircleChange>;

class AccountRegisterCircleModel : public Notifier<CircleEvent> {
 public:
  static constexpr uint32_t kAmber = 0xFFF9A825;
  static constexpr uint32_t kRed = 0xFFF44336;
  static constexpr uint32_t kGreen = 0xFF4CAF50;
  // Between switching the identity off and on again for "enable".
  static constexpr rt::Duration kEnableToggleGap{100};

  struct Options {
    bool hideModeText = false;  // the mode's name is not shown (problems still are)
    bool interactive = false;   // a click runs the next action; the tooltip names it
    bool expandText = false;    // the text takes the remaining width, two lines at most
  };

  AccountRegisterCircleModel(ViewContext& context, Options options);
  ~AccountRegisterCircleModel() override;

  // Reads the current state (run at every draw).
  void determineState();

  const Options& options() const { return options_; }
  std::optional<pj::Mode> mode() const { return mode_; }
  Color color() const { return color_; }
  NextAction nextAction() const { return nextAction_; }
  // The text beside the circle; empty: none.
  std::string shownText() const;
  std::string tooltip() const;
  std::optional<std::string> actionHint() const;
  bool noNetwork() const { return noNetwork_; }

  // The circle was pressed: the next action when interactive, else nothing.
  void press();

 private:
  std::optional<std::string> shown() const;
  void rebuild();
  void onRegistrationEvents();
  void doClickAction();

  ViewContext& context_;
  Options options_;
  std::optional<pj::Mode> mode_;
  std::optional<std::string> modeText_;
  std::optional<std::string> statusText_;
  Color color_;
  NextAction nextAction_ = NextAction::none;
  bool noNetwork_ = false;
  // Call control's mode at its last report: a registration that follows a
  // non-registered mode ends "No network".
  std::optional<pj::Mode> lastReportedMode_;
  int networkCallbackId_ = 0;
  rt::Timer enableTimer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
