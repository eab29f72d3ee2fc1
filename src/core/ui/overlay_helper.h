#pragma once
// The one drop-down overlay below the top bar. The frame draws the overlay
// the navigator names (RootFrame::addOverlay) over everything, and below it
// a transparent area over the whole window except the top bar: a click
// there closes the overlay, the top bar stays usable.
//
//   OverlayHelper::instance().removeOverlay();          // close any other first
//   OverlayHelper::instance().setOverlayEntry("topBar.forwarding");
#include <optional>
#include <string>

#include "helper/value_notifier.h"
#include "ui/navigator.h"

class OverlayHelper {
 public:
  // Height of the top bar, which the closing area leaves free.
  static constexpr int kTopBarHeight = 56;

  // The main worker's helper over navigatorKey(), made on first use.
  static OverlayHelper& instance();
  explicit OverlayHelper(Navigator& navigator);
  ~OverlayHelper();
  OverlayHelper(const OverlayHelper&) = delete;
  OverlayHelper& operator=(const OverlayHelper&) = delete;

  // Shows the overlay of that name; the visibility turns true. An entry
  // still shown is not removed first: callers call removeOverlay.
  void setOverlayEntry(std::string name);
  // The current entry; none when no overlay is shown.
  const std::optional<std::string>& overlayEntry() const { return navigator_.overlay(); }
  // Closes the current overlay, if any; the visibility turns false.
  void removeOverlay();
  // True while an overlay is shown; follows the navigator also when the
  // frame's closing area closed it.
  ValueNotifier<bool>& visibility() { return visibility_; }

 private:
  Navigator& navigator_;
  ValueNotifier<bool> visibility_{false};
};
