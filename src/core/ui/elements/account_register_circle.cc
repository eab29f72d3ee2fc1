/*
 * Derives a circle's colour, texts and click action from call control's mode, the identity switch
 * and the network flag. Change reports do not compute anything themselves: they ask for a redraw,
 * and the draw calls determineState, which refills the fields that the text, tooltip and click
 * methods read. A click therefore runs the action found at the last draw. The network flag is kept
 * between draws, because call control's mode alone does not show a lost network.
 */
#include "ui/elements/account_register_circle.h"

#include "call/call_control_services.h"
#include "config/live_config.h"
#include "connectivity/connectivity_manager.h"
#include "l10n/s.h"

AccountRegisterCircleModel::AccountRegisterCircleModel(ViewContext& context, Options options)
    : context_(context), options_(options) {
  LiveConfig::instance().registerVoidFor({this}, [this] { rebuild(); }, {int(LiveCfgChange::enableIdentity)});
  auto& control = callControl();
  // Taken before listening starts, so the first report is compared with a real earlier mode.
  lastReportedMode_ = control.mode();
  control.registerVoidFor({this}, [this] { onRegistrationEvents(); },
                          {int(CcChange::regStateChanged), int(CcChange::terminatingAccount),
                           int(CcChange::creatingAccount)});
  if (auto* connectivity = control.connectivityManager()) {
    // The connectivity manager may still call after this model is gone; the expired weak pointer
    // then stops the callback before it touches a member.
    std::weak_ptr<bool> alive = alive_;
    networkCallbackId_ = connectivity->addCallback([this, alive](bool disconnected, bool, bool) {
      if (!alive.lock()) return false;
      noNetwork_ = disconnected;
      rebuild();
      return false;
    });
  }
  // Fills the fields once, so the getters are usable before the first draw.
  determineState();
}

AccountRegisterCircleModel::~AccountRegisterCircleModel() {
  *alive_ = false;
  enableTimer_.cancel();
  if (networkCallbackId_ != 0) {
    if (auto* connectivity = callControl().connectivityManager()) connectivity->removeCallback(networkCallbackId_);
  }
  LiveConfig::instance().deregister({this});
  callControl().deregister({this});
}

void AccountRegisterCircleModel::rebuild() {
  if (context_.mounted()) notify({CircleChange::redraw});
}

void AccountRegisterCircleModel::onRegistrationEvents() {
  auto mode = callControl().mode();
  // Needs a change into registered: registering then registered clears the flag, while a repeated
  // registered report leaves "No network" showing.
  if (noNetwork_ && mode == pj::Mode::registered && lastReportedMode_ != pj::Mode::registered) noNetwork_ = false;
  lastReportedMode_ = mode;
  rebuild();
}

void AccountRegisterCircleModel::determineState() {
  const S& texts = context_.texts();
  auto& control = callControl();
  statusText_.reset();
  nextAction_ = NextAction::none;
  mode_ = control.mode();
  modeText_.reset();
  // Named before the network override below, so modeText_ keeps call control's own mode while
  // mode_ and the colour show the lost network.
  if (mode_) modeText_ = pj::toLocalizedString(*mode_, texts);
  if (noNetwork_ && mode_) mode_ = pj::Mode::noNetwork;
  const Color secondary = Calors::current().scheme().secondary;
  if (!mode_) {
    color_ = secondary.withAlpha(0.5);
    return;
  }
  switch (*mode_) {
    case pj::Mode::idle:
    case pj::Mode::destroyed:
      color_ = secondary;
      // With the identity already on there is nothing to enable, so an idle account then offers no
      // click action.
      if (!LiveConfig::instance().enableIdentity()) nextAction_ = NextAction::enable;
      break;
    case pj::Mode::registering:
    case pj::Mode::unregistering:
    case pj::Mode::destroying: color_ = Color{kAmber}; break;
    case pj::Mode::registered:
      color_ = Color{kGreen};
      nextAction_ = NextAction::disable;
      break;
    case pj::Mode::noNetwork:
      color_ = Color{kRed};
      statusText_ = texts.noNetwork();
      break;
    case pj::Mode::failure: {
      color_ = Color{kRed};
      if (auto status = control.registrationStatus()) {
        std::string reason = status->text.value_or("");
        // "OK" explains no failure, so it becomes an empty text. That still counts as set and
        // hides the mode's name, whereas a missing registration status leaves the mode's name
        // visible.
        statusText_ = reason == "OK" ? std::string() : reason;
      }
      nextAction_ = NextAction::reregister;
      break;
    }
  }
}

std::optional<std::string> AccountRegisterCircleModel::actionHint() const {
  const S& texts = context_.texts();
  switch (nextAction_) {
    case NextAction::reregister: return texts.regActionReRegister();
    case NextAction::enable: return texts.regActionEnable();
    case NextAction::disable: return texts.regActionDisable();
    case NextAction::none: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> AccountRegisterCircleModel::shown() const {
  // A problem text wins over the mode's name and ignores hideModeText.
  if (statusText_) return statusText_;
  if (!options_.hideModeText) return modeText_;
  return std::nullopt;
}

std::string AccountRegisterCircleModel::shownText() const { return shown().value_or(""); }

std::string AccountRegisterCircleModel::tooltip() const {
  auto hint = actionHint();
  // A failure's empty reason counts as a shown text: the tooltip names the action.
  if (shown()) return hint.value_or("");
  if (!options_.interactive) return modeText_.value_or("");
  if (modeText_ && hint) return *modeText_ + " -> " + *hint;
  if (modeText_) return *modeText_;
  return hint.value_or("");
}

void AccountRegisterCircleModel::press() {
  if (options_.interactive) doClickAction();
}

void AccountRegisterCircleModel::doClickAction() {
  auto& live = LiveConfig::instance();
  switch (nextAction_) {
    case NextAction::reregister: callControl().reRegister(); break;
    case NextAction::enable: {
      // The switch may have changed since the draw that chose this action. If it is off, turning
      // it on is enough; if it is on, it goes off and comes back after the gap, so that listeners
      // see a change.
      if (!live.enableIdentity()) {
        live.setEnableIdentity(true);
        break;
      }
      live.setEnableIdentity(false);
      enableTimer_ = rt::startTimer(kEnableToggleGap, [] { LiveConfig::instance().setEnableIdentity(true); });
      break;
    }
    case NextAction::disable: live.setEnableIdentity(false); break;
    case NextAction::none: break;
  }
}
