/*
 * Opens and closes the navigator's overlay and mirrors its presence in a boolean notifier, which
 * also follows changes made directly on the navigator.
 */
#include "ui/overlay_helper.h"

OverlayHelper& OverlayHelper::instance() {
  thread_local OverlayHelper helper(navigatorKey());
  return helper;
}

OverlayHelper::OverlayHelper(Navigator& navigator) : navigator_(navigator) {
  navigator_.registerVoidFor(
      {this}, [this] { visibility_.set(navigator_.overlay().has_value()); },
      {static_cast<int>(NavChange::overlay)});
}

// The registered callback captures this, so it must not outlive the helper.
OverlayHelper::~OverlayHelper() { navigator_.deregister({this}); }

void OverlayHelper::setOverlayEntry(std::string name) {
  navigator_.setOverlay(std::move(name));
  visibility_.set(true);
}

void OverlayHelper::removeOverlay() {
  if (navigator_.overlay()) navigator_.setOverlay(std::nullopt);
  visibility_.set(false);
}
