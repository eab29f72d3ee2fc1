/*
 * Keeps the state behind the do-not-disturb and voicemail buttons in step with their managers.
 * Each model reads the manager's current state when made, then follows its events, updates its
 * cached fields and asks for a redraw. Presses go to the manager or to the callback given at
 * construction, and the result comes back as another event. The destructors deregister under the
 * same `this` key, without which a manager would call into a destroyed model.
 */
#include "ui/top_bar/status_buttons.h"

#include "feature_handling/switch_managers.h"
#include "l10n/s.h"

namespace topbar {

using feature_handling::DndManager;
using feature_handling::VmbChange;
using feature_handling::VmbManager;

// ---- do-not-disturb ----

DndButtonModel::DndButtonModel(std::function<void()> onLongPress) : onLongPress_(std::move(onLongPress)) {
  auto& dnd = DndManager::instance();
  // Read at once, since the listener reports later changes and the button must be right before the
  // first one.
  state_ = dnd.status();
  dnd.registerStatusChangeListener({this}, [this](FeatureState state) { onDndStateChanged(state); });
}

DndButtonModel::~DndButtonModel() { DndManager::instance().unregisterStatusChangeListener({this}); }

void DndButtonModel::onDndStateChanged(FeatureState state) {
  state_ = state;
  redraw();
}

std::string DndButtonModel::tooltip() const { return S::current().tooltipScortcutDND(featureStateName(state_)); }

bool DndButtonModel::acceptsInput() const {
  // Asks the manager rather than state_, so a request already running blocks a second tap even if
  // its event has not arrived here.
  auto state = DndManager::instance().status();
  return state != FeatureState::unknown && state != FeatureState::turningOn && state != FeatureState::turningOff;
}

void DndButtonModel::tap() {
  if (!acceptsInput()) return;
  DndManager::instance().toggle();
}

void DndButtonModel::longPress() {
  if (acceptsInput()) onLongPress_();
}

// ---- voicemail ----

bool ownBoxActive(const VmbManager& vmb) {
  const auto& box = vmb.personalBox();
  if (!box || !box->is_object()) return true;
  auto id = box->find("id");
  // A box without a usable id counts as no box at all, and so as active.
  if (id == box->end() || id->is_null() || (id->is_string() && id->get<std::string>().empty())) return true;
  auto active = box->find("active");
  if (active == box->end()) return false;
  // The flag may come as a number or as text: both 1 and "1" mean active, while 0 or "0" fades the
  // button.
  if (active->is_number()) return active->get<double>() == 1;
  if (active->is_string()) return active->get<std::string>() == "1";
  return false;
}

VmbButtonModel::VmbButtonModel(VmbAnimation& animation, std::function<void()> onOpenVoicemail)
    : animation_(animation), onOpenVoicemail_(std::move(onOpenVoicemail)) {
  auto& vmb = VmbManager::instance();
  newCount_ = vmb.newVoicemailCount();
  pickable_ = vmb.pickable();
  // As the next event would: a rebuilt button shows a box switched off faded.
  boxActive_ = ownBoxActive(vmb);
  vmb.registerCallback({this}, [this](const auto& events) { onVmbEvent(events); });
}

VmbButtonModel::~VmbButtonModel() { VmbManager::instance().deregister({this}); }

void VmbButtonModel::onVmbEvent(const std::vector<feature_handling::VmbEvent>& events) {
  bool listChanged = false;
  bool statusChanged = false;
  // One batch can mix both kinds, so they are only noted here and handled once each below. The
  // last list event decides whether the warning shows.
  for (const auto& event : events) {
    if (event.change == VmbChange::list) {
      listError_ = feature_handling::hasError(event);
      listChanged = true;
    } else {
      statusChanged = true;
    }
  }
  auto& vmb = VmbManager::instance();
  // Read on every batch, before the redraws that show it.
  boxActive_ = ownBoxActive(vmb);
  if (statusChanged) {
    pickable_ = vmb.pickable();
    redraw();
  }
  if (listChanged) {
    newCount_ = vmb.newVoicemailCount();
    redraw();
  }
}

std::string VmbButtonModel::showDialogName(const std::optional<std::string>& name) {
  // An absent name never equals the text, so it falls through to the unknown caller below.
  if (name == "anonymous") return S::current().anonymousCallNr();
  if (!name || name->empty()) return S::current().unknownCaller();
  return *name;
}

std::string VmbButtonModel::tooltip() const {
  if (pickable_) {
    const auto& dialog = VmbManager::instance().currentDialog();
    // Stays empty without a dialog or a remote side, and then reads as the unknown caller.
    std::optional<std::string> name;
    if (dialog && dialog->remote) name = dialog->remote->puiName();
    return showDialogName(name);
  }
  return S::current().tooltipShortcutVoicemail(newCount_);
}

Badge VmbButtonModel::badge() const {
  if (pickable_) return Badge::animated;
  return newCount_ >= 1 ? Badge::red : Badge::none;
}

void VmbButtonModel::press() {
  if (!pickable_) {
    onOpenVoicemail_();
    return;
  }
  log_.fine("pickup pressed");
  // The task is kept in the model, so the pick-up has an owner while it runs.
  pickUp_ = VmbManager::instance().pickUp();
}

}  // namespace topbar
