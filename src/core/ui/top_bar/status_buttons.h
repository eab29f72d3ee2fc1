#pragma once
// The models of the small status controls of the top bar and the sidebar:
// the do-not-disturb button, the voicemail button and the red badges. Each
// registers with its manager when made and deregisters when destroyed; a
// view draws it again on every redraw event.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "feature_handling/vmb_manager.h"
#include "helper/data_types.h"
#include "helper/observe.h"
#include "logging/logger.h"
#include "ui/app_colors.h"
#include "ui/elements/helper.h"
#include "ui/main_page_link.h"

namespace topbar {

// Material shades the controls use.
namespace shade {
inline constexpr Color red500{elements::FeatureStateColor::kRed500};
inline constexpr Color amber{elements::FeatureStateColor::kYellow800};
inline constexpr Color warning{0xFFFBC02D};    // yellow 700
inline constexpr Color green{0xFF4CAF50};
inline constexpr Color darkRed{0xFFB71C1C};
}  // namespace shade


enum class Redraw { redraw };
// A model its view draws again on each event; counts the redraws it asked.
class RedrawModel : public Notifier<ChangeEvent<Redraw>> {
 public:
  int redraws() const { return redraws_; }

 protected:
  void redraw() {
    redraws_++;
    notify({Redraw::redraw});
  }

 private:
  int redraws_ = 0;
};

enum class Badge { none, red, animated };

// The RedDot: red 500, fully rounded (radius 10), at least 12 x 12, padding 2.
struct RedDotStyle {
  static constexpr Color color = shade::red500;
  static constexpr int radius = 10;
  static constexpr int minSize = 12;
  static constexpr int padding = 2;
};
// The AnimatedRedDot's opacity for the controller's value.
inline double animatedDotOpacity(double value) { return 1.0 - value; }

class DndButtonModel : public RedrawModel {
 public:
  explicit DndButtonModel(std::function<void()> onLongPress);
  ~DndButtonModel() override;

  FeatureState state() const { return state_; }
  Color color() const { return elements::FeatureStateColor::getColor(state_); }
  // "Do not Disturb (active)" ...
  std::string tooltip() const;
  // False while the manager's state is unknown or turning.
  bool acceptsInput() const;
  void tap();
  void longPress();

 private:
  void onDndStateChanged(FeatureState state);

  std::function<void()> onLongPress_;
  FeatureState state_ = FeatureState::unknown;
};

class VmbButtonModel : public RedrawModel {
 public:
  VmbButtonModel(VmbAnimation& animation, std::function<void()> onOpenVoicemail);
  ~VmbButtonModel() override;

  std::string tooltip() const;
  bool faded() const { return !boxActive_; }
  bool warning() const { return listError_; }
  Badge badge() const;
  bool pickable() const { return pickable_; }
  std::int64_t newCount() const { return newCount_; }
  VmbAnimation& animation() const { return animation_; }
  // Picks up a call at the box, else opens the voicemail screen.
  void press();
  void longPress() { onOpenVoicemail_(); }

  void onVmbEvent(const std::vector<feature_handling::VmbEvent>& events);
  // "anonymous" and "" as the texts say; any other name as it is.
  static std::string showDialogName(const std::optional<std::string>& name);

 private:
  VmbAnimation& animation_;
  std::function<void()> onOpenVoicemail_;
  bool pickable_ = false;
  std::int64_t newCount_ = 0;
  bool listError_ = false;
  bool boxActive_ = true;
  std::optional<rt::Task<std::shared_ptr<pj::UiCall>>> pickUp_;
  logging::Logger log_{"vmb_button"};
};

// The own box counts as active unless it is known, has an id and is not "active" 1.
bool ownBoxActive(const feature_handling::VmbManager& vmb);

}  // namespace topbar
