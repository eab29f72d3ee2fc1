#pragma once
// The bubbles of the call screen: every call that is neither the main call
// nor the conference's second call, at the right edge, the first at the
// bottom. One bubble at a time is expanded into a card with buttons; a call
// that starts ringing while others exist expands itself.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ui/call_screens/call_screen.h"

namespace call_screens {

// The calls shown as bubbles: by state, without the main, second and hidden calls.
std::vector<UiCallPtr> bubbleCalls(const UiCallPtr& mainCall, const UiCallPtr& secondCall);

// Sizes of the expanded card's buttons.
struct BubbleSizes {
  int iconSize;
  int innerSpace;
  int gap;
};
BubbleSizes bubbleSizes(double contentWidth);

// One button of the expanded card, left to right.
struct BubbleButton {
  std::string name;  // "bubbles.<button>_<callId>"
  std::string icon;  // Material icon name, unless a picture is given
  std::uint32_t color;
  std::string tooltip;
  bool enabled;
  std::function<void()> action;
  std::string picture = {};  // a picture of the assets folder (IconButtonSpec::picture)
};
// The buttons of the card of `call`, for the main and second call of the
// screen; `blindTransfer` is the card's transfer action for a ringing call.
std::vector<BubbleButton> bubbleButtons(ViewContext& context, const UiCallPtr& call, const UiCallPtr& mainCall,
                                        const UiCallPtr& secondCall, std::function<void()> blindTransfer);

enum class BubblesChange { redraw };

class BubblesAreaModel : public Notifier<ChangeEvent<BubblesChange>> {
 public:
  // `collapse`: the call screen's deflateBubbles.
  BubblesAreaModel(ViewContext& context, std::function<void()> collapse, UiCallPtr mainCall, UiCallPtr secondCall);
  ~BubblesAreaModel() override;

  // A rebuild of the call screen with its current calls.
  void update(std::function<void()> collapse, UiCallPtr mainCall, UiCallPtr secondCall);

  const std::vector<UiCallPtr>& shownBubbles() const { return shown_; }
  const UiCallPtr& expandedCall() const { return expanded_; }
  bool isExpanded(const UiCallPtr& call) const;
  // An empty area takes no pointer input.
  bool takesInput() const { return !shown_.empty(); }
  const UiCallPtr& mainCall() const { return main_; }
  const UiCallPtr& secondCall() const { return second_; }

  // A tap on a bubble (outside the card's buttons) toggles its expansion.
  void tapBubble(const UiCallPtr& call);
  // A tap on the area beside the bubbles.
  void tapOutside();
  void onCallAddedOrRemoved();

 private:
  void redraw() { notify({BubblesChange::redraw}); }

  ViewContext& context_;
  std::function<void()> collapse_;
  UiCallPtr main_;
  UiCallPtr second_;
  UiCallPtr expanded_;
  std::vector<UiCallPtr> shown_;
};

// Redraws a bubble on its call's state and remote changes; the expanded one
// also on every change of the main and second call.
class BubbleModel : public Notifier<ChangeEvent<BubblesChange>> {
 public:
  BubbleModel(UiCallPtr call, bool expanded, UiCallPtr mainCall, UiCallPtr secondCall);
  ~BubbleModel() override;
  const UiCallPtr& call() const { return call_; }

 private:
  UiCallPtr call_;
  std::vector<std::weak_ptr<pj::UiCall>> followed_;
};

}  // namespace call_screens
