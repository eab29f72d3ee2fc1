#pragma once
// The action panel at the bottom of the call screen (model): which button
// sits where and whether it is enabled, the actions, the door-intercom
// actions, the DTMF sending and the panel's three heights with their drags.
// Logger "call_actionbuttons". Main worker only.
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/clock.h"
#include "runtime/task.h"
#include "ui/dial_screen/dialpad_model.h"
#include "ui/call_screens/call_screen_elements.h"
#include "ui/call_screens/call_state_mixin.h"
#include "ui/view_context.h"

namespace call_screens {

enum class BtmExpansion { oneRow, twoRows, dtmf };

enum class ActionButton {
  hangup,
  answer,
  hold,
  mute,
  blindTransfer,
  newCall,
  startConference,
  dissolveConference,
  connectWith,
  openDoor,
  doorLight,
  dtmf
};
// "hangup", "answer", ..., "blind_transfer", ...: the name after "callactions.".
std::string actionButtonName(ActionButton button);

struct ActionButtonSpec {
  ActionButton button;
  IconButtonSpec spec;
};

enum class PanelChange { redraw };

class CallActionButtonsModel : public Notifier<ChangeEvent<PanelChange>> {
 public:
  static constexpr rt::Duration kDtmfPause{100};
  static constexpr rt::Duration kAnimation{300};
  static constexpr double kDragStep = 50;
  static constexpr double kIconSize = 25;
  static constexpr double kInnerSpace = 10;

  // Shared by every panel for the life of the program.
  static double& singleActionBtnLineSize();
  static std::map<BtmExpansion, double>& btmHeights();

  // The main call is always present; the second one only in a conference.
  CallActionButtonsModel(ViewContext& context, UiCallPtr mainCall, UiCallPtr secondCall);
  ~CallActionButtonsModel() override;
  CallActionButtonsModel(const CallActionButtonsModel&) = delete;
  CallActionButtonsModel& operator=(const CallActionButtonsModel&) = delete;

  // The call screen rebuilt the panel, maybe with other calls.
  void update(UiCallPtr mainCall, UiCallPtr secondCall);

  const UiCallPtr& mainCall() const { return mainCall_; }
  // The two rows of four buttons, computed from the calls now.
  std::array<std::vector<ActionButtonSpec>, 2> rows();
  // The button that takes the keyboard's focus when the screen opens: Answer
  // while the main call rings, Resume while it is held (Hang up is dimmed
  // then), else Hang up.
  ActionButton mainAction() const;

  BtmExpansion level() const { return level_; }
  bool dtmfDisabled() const { return mainCall_->state() != pj::CallState::connected; }
  void toggleDtmfInput();
  // The pad's Enter, Escape or close icon.
  void closeDtmf();
  // The keyboard's focus reached the second row: it shows, as a drag up would.
  void showSecondRow();
  // The drag handle from the keyboard: one row and two rows in turn; the
  // pad folds to two rows. `unfold` says which way (Up and Down).
  void toggleFold();
  void fold(bool unfold);
  // The pad's change callback: false (nothing sent) for any character but
  // digits, "*" and "#"; else the text goes out after a 100 ms pause.
  bool onDtmfChanged(const std::string& text);
  // The DTMF pad's settings: "Enter digits", "Done", no OK button, no
  // clipboard; Enter and Escape close it; "0" held repeats.
  DialpadOptions dtmfPadOptions();

  // Vertical drags on the panel, positive downwards.
  void dragUpdate(double delta);
  void dragEnd();
  // After the first frame: the measured heights of the handle, the rows
  // and the pad; true when a shared height changed (rebuild).
  bool afterLayout(double handle, double firstRow, double secondRow, double pad);

  // The door actions: light false opens the door.
  rt::Task<void> performDoorAction(bool light);

  // Actions (the buttons run these).
  void toggleHold();
  void openDialscreen();

 private:
  struct DtmfSender;
  std::vector<UiCallPtr> otherCalls() const;
  UiCallPtr singleOtherCall() const;
  bool isDoorContact() const;
  std::string doorActionText(bool light) const;
  std::vector<UiCallPtr> connectCandidates() const;
  bool anyCalling() const;
  IconButtonSpec button(ActionButton which);
  void setLevel(BtmExpansion level);
  void toast(const std::string& text);

  ViewContext& context_;
  UiCallPtr mainCall_;
  UiCallPtr secondCall_;
  CallStateMixin mixin_;
  // Both rows at first: mute and the keypad without a drag.
  BtmExpansion level_ = BtmExpansion::twoRows;
  std::optional<BtmExpansion> dragStart_;
  double dragSum_ = 0;
  std::shared_ptr<DtmfSender> dtmf_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace call_screens
