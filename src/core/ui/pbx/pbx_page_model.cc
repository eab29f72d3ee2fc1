/*
 * Connects the PBX page to the relay and configuration managers: their events become one state
 * change for the view, and the user's actions become requests to them. Results come back through
 * whenDone(), which drops them once the model is gone. The chosen configuration is kept here and
 * shown before the PBX has confirmed it; the lists stay with the managers.
 */
#include "ui/pbx/pbx_page_model.h"

#include <algorithm>

#include "l10n/s.h"
#include "logging/logger.h"
#include "ui/elements/toast.h"

namespace pbxpage {

using namespace feature_handling;

RelayIcon relayIcon(int modus) {
  switch (modus) {
    case 1: return RelayIcon::door;
    case 2: return RelayIcon::bulb;
    case 5: return RelayIcon::computer;
    default: return RelayIcon::handle;
  }
}

PbxPageModel::PbxPageModel(ViewContext& context)
    : context_(context), relais_(RelaisManager::instance()), configs_(ConfigManager::instance()) {
  // Subscribed before the reads below start, so their results can't arrive unnoticed.
  relais_.registerVoid({this}, [this] { changed(); });
  configs_.registerVoid({this}, [this] { onConfigEvent(); });
  relais_.updateRelaisList().ignoreError();
  configs_.getAutoConfig().ignoreError();
  configs_.getConfigList().ignoreError();
  // The managers may already hold what an earlier page read.
  if (!configs_.currentConfigList().empty()) onConfigEvent();
}

PbxPageModel::~PbxPageModel() {
  *alive_ = false;
  relais_.deregister({this});
  configs_.deregister({this});
}

void PbxPageModel::toast(const std::string& text) {
  elements::makeToast(&context_, text, 4);
}

// Turns the task's outcome into a plain bool, with an exception counting as false, so `then` runs
// after failures too. The callback holds alive_ weakly and tests its value before calling `then`,
// which may use the model.
void PbxPageModel::whenDone(rt::Task<bool> task, std::function<void(bool)> then) {
  task.onDone([task, then = std::move(then), alive = std::weak_ptr<bool>(alive_)] {
    bool ok = false;
    try {
      ok = task.result();
    } catch (...) {
      // A request that failed counts as refused.
    }
    auto live = alive.lock();
    if (live && *live) then(ok);
  });
}

void PbxPageModel::refreshRelays() { relais_.updateRelaisList().ignoreError(); }

void PbxPageModel::tapRelay(int id) {
  for (const auto& relay : relais_.currentRelaisList()) {
    // A relay that is already on is skipped, even if the view still passes on a tap for it.
    if (relay.id != id || !relayEnabled(relay)) continue;
    whenDone(relais_.setRelaisStatus(relay), [this](bool ok) {
      if (!ok) toast(context_.texts().relayNotSet());
    });
    return;
  }
}

void PbxPageModel::refreshConfigs() {
  configs_.getAutoConfig().ignoreError();
  configs_.getConfigList().ignoreError();
}

void PbxPageModel::toggleAutoSwitch() {
  if (autoSwitchBusy_) return;
  // Set before the request starts, so a second toggle returns above. It is released on success and
  // failure alike, or the switch would stay locked.
  autoSwitchBusy_ = true;
  changed();
  whenDone(configs_.setAutoConfig(!configs_.autoSwitch()), [this](bool ok) {
    autoSwitchBusy_ = false;
    if (!ok) toast(context_.texts().configNotSet());
    changed();
  });
}

std::vector<std::string> PbxPageModel::configNames() const {
  std::vector<std::string> names;
  for (const auto& c : configs_.currentConfigList()) names.push_back(c.bezeich);
  return names;
}

// Shows the choice at once and takes it back if refused: with A selected, choosing B shows B, and
// a refusal brings back A with a toast. An unknown name does nothing; of several equal names the
// first is taken.
void PbxPageModel::chooseConfig(const std::string& name) {
  auto list = configs_.currentConfigList();
  auto it = std::find_if(list.begin(), list.end(), [&](const PbxConfig& c) { return c.bezeich == name; });
  if (it == list.end()) return;
  auto old = selection_;
  selection_ = *it;
  changed();
  whenDone(configs_.setConfig(*it), [this, old](bool ok) {
    if (ok || !context_.mounted()) return;
    selection_ = old;
    changed();
    toast(context_.texts().configNotSet());
  });
}

// Follows the entry marked current. An empty list clears the selection, while a list without a
// current entry keeps the previous one and logs a warning.
void PbxPageModel::onConfigEvent() {
  auto list = configs_.currentConfigList();
  if (list.empty()) {
    selection_.reset();
  } else {
    auto it = std::find_if(list.begin(), list.end(), [](const PbxConfig& c) { return c.current; });
    if (it != list.end())
      selection_ = *it;
    else
      logging::Logger("PbxPage").warning("Error cfgListener: ", "no current configuration");
  }
  changed();
}

}  // namespace pbxpage
