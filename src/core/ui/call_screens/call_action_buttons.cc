/*
 * Builds the two rows of call buttons for the main call, carries out what they trigger and keeps
 * the panel's height level: one row, two rows or the DTMF pad. The states of the main call, the
 * second call and the other calls in callScreenControl() decide which buttons appear and which are
 * disabled. rows() computes the specs afresh, so a change has only to notify a redraw. Presses go
 * to callScreenControl(), to a call, or back into the panel through a guard that checks it still
 * exists. The measured heights are static and thus shared by all panels.
 */
#include "ui/call_screens/call_action_buttons.h"

#include <algorithm>

#include "contacts/nr_search.h"
#include "helper/regexes.h"
#include "helper/string_utils.h"
#include "l10n/s.h"
#include "logging/logger.h"
#include "net/http_client.h"
#include "ui/call_screens/call_screen_control.h"
#include "ui/elements/toast.h"

namespace call_screens {
namespace {

const logging::Logger kLog("call_actionbuttons");

using pj::CallState;

// Compares by callId. Two nulls do not match, so a missing second call excludes nothing in
// otherCalls().
bool sameCall(const UiCallPtr& a, const UiCallPtr& b) { return a && b && a->callId == b->callId; }

bool isRinging(const UiCallPtr& call) {
  auto state = call->state();
  return state == CallState::incoming || state == CallState::calling;
}

}  // namespace

// The result becomes part of the button's key: hold gives "callactions.hold".
std::string actionButtonName(ActionButton button) {
  switch (button) {
    case ActionButton::hangup: return "hangup";
    case ActionButton::answer: return "answer";
    case ActionButton::hold: return "hold";
    case ActionButton::mute: return "mute";
    case ActionButton::blindTransfer: return "blind_transfer";
    case ActionButton::newCall: return "new_call";
    case ActionButton::startConference: return "start_conference";
    case ActionButton::dissolveConference: return "dissolve_conference";
    case ActionButton::connectWith: return "connect_with";
    case ActionButton::openDoor: return "open_door";
    case ActionButton::doorLight: return "door_light";
    case ActionButton::dtmf: return "dtmf";
  }
  return "";
}

// Lives as long as its last pending send: digits typed just before the
// panel goes still go out.
struct CallActionButtonsModel::DtmfSender {
  // Weak, so a pending send does not keep an ended call alive; digits for a call that is gone by
  // then are dropped.
  std::weak_ptr<pj::UiCall> call;
  std::string text;
  // The whole input as of the last send, needed because text holds everything typed so far and not
  // just the new digits.
  std::string sent;
  rt::Timer timer;

  // Sends what was added since the last send. With sent "12" and text "123", the "12" is erased
  // and "3" goes out. When nothing is left, nothing is sent.
  void send() {
    std::string left = text;
    if (auto at = left.find(sent); !sent.empty() && at != std::string::npos) left.erase(at, sent.size());
    if (left.empty()) return;
    if (auto target = call.lock()) target->sendDtmf(left);
    sent = text;
  }
};

// Returns a reference to a static, so afterLayout() can write the measured size into it and a
// later panel starts from that instead of 93.
double& CallActionButtonsModel::singleActionBtnLineSize() {
  static double size = 93.0;
  return size;
}

// Starting heights per level, replaced through the reference once afterLayout() has measured the
// real ones.
std::map<BtmExpansion, double>& CallActionButtonsModel::btmHeights() {
  static std::map<BtmExpansion, double> heights{
      {BtmExpansion::oneRow, 93.0}, {BtmExpansion::twoRows, 180.0}, {BtmExpansion::dtmf, 357.0}};
  return heights;
}

CallActionButtonsModel::CallActionButtonsModel(ViewContext& context, UiCallPtr mainCall, UiCallPtr secondCall)
    : context_(context),
      mainCall_(std::move(mainCall)),
      secondCall_(std::move(secondCall)),
      mixin_(context, [this] { update(mainCall_, secondCall_); }),
      dtmf_(std::make_shared<DtmfSender>()) {
  dtmf_->call = mainCall_;
  mixin_.registerStateCallBacks(mainCall_, secondCall_);
}

// The flag is cleared for toast(), which reads its value; the button callbacks hold weak pointers
// to it, which no longer lock once the panel has released it.
CallActionButtonsModel::~CallActionButtonsModel() { *alive_ = false; }

// The parameters are taken by value because the mixin's callback passes the panel's own members;
// moving from copies leaves those intact until they are assigned.
void CallActionButtonsModel::update(UiCallPtr mainCall, UiCallPtr secondCall) {
  mainCall_ = std::move(mainCall);
  secondCall_ = std::move(secondCall);
  dtmf_->call = mainCall_;
  // The pad must not stay open once digits are disabled. Two rows is the level it was opened from
  // by its button, which sits in the second row.
  if (level_ == BtmExpansion::dtmf && dtmfDisabled()) level_ = BtmExpansion::twoRows;
  notify({PanelChange::redraw});
}

// ------------------------------------------------------------ the calls

std::vector<UiCallPtr> CallActionButtonsModel::otherCalls() const {
  std::vector<UiCallPtr> others;
  for (const auto& call : callScreenControl().getAll()) {
    if (!sameCall(call, mainCall_) && !sameCall(call, secondCall_)) others.push_back(call);
  }
  return others;
}

// None during a conference, however many others there are, and none for two or more others, where
// no single partner can be meant.
UiCallPtr CallActionButtonsModel::singleOtherCall() const {
  auto others = otherCalls();
  return others.size() == 1 && !secondCall_ ? others.front() : nullptr;
}

// Needs a main call, as button() and rows() do. A missing contact or local part simply counts as
// no door.
bool CallActionButtonsModel::isDoorContact() const {
  const auto& contact = mainCall_->remoteInfo.contact;
  if (!contact) return false;
  auto local = contact->localPart();
  return local && local->phoneNumberType == PhoneNumberType::door;
}

// Empty covers a missing contact, local part or action alike; performDoorAction() reports all
// three as not defined.
std::string CallActionButtonsModel::doorActionText(bool light) const {
  const auto& contact = mainCall_->remoteInfo.contact;
  if (!contact) return "";
  auto local = contact->localPart();
  if (!local) return "";
  return (light ? local->doorLightAction : local->doorAction).value_or("");
}

// While the main call is itself incoming or calling, the partner has to be held or connected.
// After that, incoming and calling partners qualify too. With an incoming main call, one held and
// one calling call beside it, only the held one is a candidate.
std::vector<UiCallPtr> CallActionButtonsModel::connectCandidates() const {
  std::vector<CallState> states{CallState::held, CallState::connected};
  if (!isRinging(mainCall_)) states = {CallState::held, CallState::connected, CallState::incoming, CallState::calling};
  std::vector<UiCallPtr> candidates;
  for (const auto& call : callScreenControl().getByState(states)) {
    if (!sameCall(call, mainCall_)) candidates.push_back(call);
  }
  return candidates;
}

bool CallActionButtonsModel::anyCalling() const {
  return !callScreenControl().getByState({CallState::calling}).empty();
}

// -------------------------------------------------------------- buttons

IconButtonSpec CallActionButtonsModel::button(ActionButton which) {
  const S& texts = context_.texts();
  const auto state = mainCall_->state();
  IconButtonSpec b;
  b.color = material::grey700;
  b.iconSize = kIconSize;
  b.innerSpace = kInnerSpace;
  b.key = "callactions." + actionButtonName(which);
  std::weak_ptr<bool> alive = alive_;
  // Runs `fn` on this panel while it exists.
  auto guarded = [this, alive](auto fn) {
    // A spec can outlive the panel, so the captured this is touched only after the weak pointer
    // has locked.
    return [this, alive, fn] {
      if (alive.lock()) fn(*this);
    };
  };
  switch (which) {
    case ActionButton::hangup:
      b.icon = "call_end";
      b.color = material::red900;
      b.tooltip = state == CallState::incoming ? texts.callActionHintDecline() : texts.callActionHintTerminate();
      b.onPressed = [] {
        kLog.fine("decline button was pressed => doHangup");
        callScreenControl().doHangup();
      };
      b.disabled = state == CallState::held;
      break;
    case ActionButton::answer:
      b.icon = "call";
      b.color = material::green;
      b.tooltip = texts.callActionHintAccept();
      // The call is captured rather than looked up on the press, so the press answers the call the
      // button was drawn for even if the main call has changed since.
      b.onPressed = [call = mainCall_] { callScreenControl().answer(call); };
      break;
    case ActionButton::hold:
      b.icon = state == CallState::held ? "play_arrow" : "pause";
      if (state == CallState::held) b.color = material::green;
      b.tooltip = state == CallState::held ? texts.callActionHintResume() : texts.callActionHintHold();
      b.onPressed = guarded([](CallActionButtonsModel& m) { m.toggleHold(); });
      // Holding and resuming wait until no call at all is in calling, not just the main one.
      b.disabled = (state != CallState::held && state != CallState::connected) || anyCalling();
      break;
    case ActionButton::mute:
      b.icon = "mic_off";
      if (mainCall_->isMuted) b.color = material::cyan600;
      b.tooltip = mainCall_->isMuted ? texts.callActionHintUnmute() : texts.callActionHintMute();
      b.onPressed = [] { callScreenControl().toggleMic(); };
      b.disabled = state != CallState::connected;
      break;
    case ActionButton::blindTransfer:
      b.icon = "call_missed_outgoing";
      b.tooltip = texts.callActionHintBlindTransfer();
      b.onPressed = mixin_.blindTransfer(mainCall_);
      b.disabled = state == CallState::calling || secondCall_ != nullptr;
      break;
    case ActionButton::newCall:
      b.icon = "add_call";
      b.tooltip = texts.callActionHintNewCall();
      b.onPressed = guarded([](CallActionButtonsModel& m) { m.openDialscreen(); });
      b.disabled = anyCalling();
      break;
    case ActionButton::startConference: {
      b.picture = kConferencePicture;
      b.tooltip = texts.callActionHintStartConf();
      std::vector<UiCallPtr> joinable;
      for (const auto& call : otherCalls()) {
        auto s = call->state();
        if (s == CallState::incoming || s == CallState::connected || s == CallState::held) joinable.push_back(call);
      }
      UiCallPtr main = mainCall_;
      // Two or more joinable calls need a menu. With a held and a connected call beside the main
      // one it has two entries, and the chosen call becomes the second call. Calls in calling are
      // not offered.
      if (!secondCall_ && state != CallState::calling && joinable.size() > 1) {
        b.getMenuItems = [joinable, main] {
          std::vector<MenuItem> items;
          for (const auto& call : joinable) {
            items.push_back({call->remoteInfo.getPuiName(), [main, call] { callScreenControl().setNewMain(main, call); }});
          }
          return items;
        };
      } else {
        UiCallPtr single = singleOtherCall();
        b.onPressed = [main, single] { callScreenControl().setNewMain(main, single); };
        b.disabled = !single || single->state() == CallState::calling || state == CallState::calling;
      }
      break;
    }
    case ActionButton::dissolveConference:
      b.icon = "call_split";
      b.tooltip = texts.callActionHintDissolveConf();
      b.onPressed = [] { callScreenControl().splitConference(); };
      break;
    case ActionButton::connectWith: {
      b.icon = "merge";
      auto candidates = connectCandidates();
      UiCallPtr main = mainCall_;
      // The menu offers connectCandidates(), so its entries depend on whether the main call is
      // still ringing. Each entry captures its own call and the main call as they were when the
      // button was built.
      if (!secondCall_ && candidates.size() >= 2) {
        b.getMenuItems = [candidates, main] {
          std::vector<MenuItem> items;
          for (const auto& call : candidates) {
            items.push_back({call->remoteInfo.getPuiName(), [main, call] { main->transferToReplaces(call); }});
          }
          return items;
        };
      } else {
        UiCallPtr single = singleOtherCall();
        UiCallPtr target = secondCall_ ? secondCall_ : single;
        b.tooltip = texts.callActionHintTransferTo(mainCall_->remoteInfo.getPuiName());
        b.onPressed = [main, target] {
          if (target) main->transferToReplaces(target);
        };
        // Two calls that are both still incoming or calling cannot be connected; one of them has
        // to be established.
        b.disabled = !single || (isRinging(mainCall_) && isRinging(single));
      }
      break;
    }
    case ActionButton::openDoor:
      kLog.fine("_openDoor function was prepared");
      b.icon = "door_front_door";
      b.tooltip = texts.openDoor();
      // Nothing waits for this task; problems reach the user as a toast from within it.
      b.onPressed = guarded([](CallActionButtonsModel& m) { m.performDoorAction(false).ignoreError(); });
      break;
    case ActionButton::doorLight:
      b.icon = "lightbulb";
      b.tooltip = texts.turnOnDoorLight();
      b.onPressed = guarded([](CallActionButtonsModel& m) { m.performDoorAction(true).ignoreError(); });
      break;
    case ActionButton::dtmf:
      b.icon = "dialpad";
      b.tooltip = texts.callActionHintDtmf();
      b.onPressed = guarded([](CallActionButtonsModel& m) { m.toggleDtmfInput(); });
      b.disabled = dtmfDisabled();
      break;
  }
  return b;
}

// The outer buttons keep their places and only the middle four change with the situation: two go
// to the first row, two to the second. For an incoming call alone, not from a door, the rows are
// hangup, blindTransfer, newCall, answer and mute, startConference, connectWith, dtmf.
std::array<std::vector<ActionButtonSpec>, 2> CallActionButtonsModel::rows() {
  using A = ActionButton;
  std::array<A, 4> middle;
  // Tested first because singleOtherCall() gives none during a conference, and the layout would
  // otherwise fall through to one without dissolveConference.
  if (secondCall_) {
    middle = {A::dissolveConference, A::newCall, A::blindTransfer, A::connectWith};
  } else if (singleOtherCall()) {
    middle = {A::blindTransfer, A::connectWith, A::startConference, A::newCall};
  } else if (isDoorContact()) {
    middle = {A::openDoor, A::doorLight, A::newCall, A::connectWith};
  } else {
    middle = {A::blindTransfer, A::newCall, A::startConference, A::connectWith};
  }
  A last = mainCall_->state() == CallState::incoming ? A::answer : A::hold;
  std::array<std::vector<ActionButtonSpec>, 2> rows;
  for (A which : {A::hangup, middle[0], middle[1], last}) rows[0].push_back({which, button(which)});
  for (A which : {A::mute, middle[2], middle[3], A::dtmf}) rows[1].push_back({which, button(which)});
  return rows;
}

// The one action that fits the state best: a held call gets hold, which resumes it, and any state
// other than incoming or held gets hangup.
ActionButton CallActionButtonsModel::mainAction() const {
  switch (mainCall_->state()) {
    case CallState::incoming: return ActionButton::answer;
    case CallState::held: return ActionButton::hold;
    default: return ActionButton::hangup;
  }
}

// -------------------------------------------------------------- actions

void CallActionButtonsModel::toggleHold() {
  // Read before the toggle, which can change it. After a resume the main call stays. After a hold,
  // the first call in calling, incoming or connected takes the centre without a second call; if
  // there is none, nothing moves.
  bool wasHeld = mainCall_->isHeld;
  auto& control = callScreenControl();
  control.toggleHold();
  if (wasHeld) return;
  auto next = control.getByState({CallState::calling, CallState::incoming, CallState::connected});
  if (!next.empty()) control.setNewMain(next.front(), nullptr);
}

namespace {

// Takes the target by value and uses no panel, so dialling can finish after the panel is gone.
// Gives the new call's id as text, or none when doCall() returned no call.
rt::Task<std::optional<std::string>> dialChosen(contacts::ChosenTarget target) {
  std::optional<Json> headers;
  if (target.headers) headers = Json(*target.headers);
  auto dial = callScreenControl().doCall(target.number, target.uri, headers);
  auto call = co_await dial;
  if (!call) co_return std::nullopt;
  co_return std::to_string(call->callId);
}

}  // namespace

void CallActionButtonsModel::openDialscreen() {
  contacts::PhoneNrSearch search;
  search.header = context_.texts().callFurtherParty();
  search.complete = [](contacts::ChosenTarget target) { return dialChosen(std::move(target)); };
  contacts::NrSearch::instance().start(std::move(search));
}

void CallActionButtonsModel::toast(const std::string& text) {
  if (*alive_) elements::makeToast(&context_, text);
}

// The configured text decides what happens: an empty one is reported as not defined, one starting
// with "http" is requested, and one that matches the DTMF pattern is sent to the main call. Any
// other text is reported as failed.
rt::Task<void> CallActionButtonsModel::performDoorAction(bool light) {
  std::weak_ptr<bool> alive = alive_;
  // The texts are copied before the wait, since the panel and its context may be gone after it.
  const S& texts = context_.texts();
  const std::string notDefined = light ? texts.doorLightActionNotDefined() : texts.openDoorActionNotDefined();
  const std::string failed = light ? texts.doorLightActionFailed() : texts.openDoorActionFailed();
  const std::string action = helper::StringUtils::trim(doorActionText(light));
  // Only for the tests and the digits, so a scheme in capitals is recognised as well.
  const std::string lower = helper::StringUtils::toLower(action);
  if (action.empty()) {
    toast(notDefined);
    co_return;
  }
  if (lower.rfind("http", 0) == 0) {
    // Requested as written: a token in the path or query keeps its case.
    net::HttpRequest request;
    request.url = action;
    // Stays empty when sending throws, which separates a request that failed from one the server
    // answered with an error.
    std::optional<int> status;
    std::string error;
    try {
      auto send = net::HttpClient::send(request);
      net::HttpResponse response = co_await send;
      status = response.statusCode;
    } catch (const std::exception& e) {
      error = e.what();
    }
    // The panel can go during the wait, and toast() reads its members, so this check has to come
    // before any further use of them.
    if (!alive.lock()) co_return;
    if (!status) {
      kLog.info("_openDoor: request failed, " + error);
      toast(failed);
      co_return;
    }
    kLog.finer("_openDoor: Server responded with " + std::to_string(*status));
    // Success is silent. A status of 399 or below shows nothing, 400 and above shows the failure.
    if (*status > 399) toast(failed);
    co_return;
  }
  if (helper::regexes::matchesDtmf(lower)) {
    mainCall_->sendDtmf(lower);
  } else {
    toast(failed);
  }
}

// ----------------------------------------------------------------- DTMF

bool CallActionButtonsModel::onDtmfChanged(const std::string& text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || c == '*' || c == '#')) return false;
  }
  auto sender = dtmf_;
  sender->text = text;
  sender->timer.cancel();
  sender->timer = rt::startTimer(kDtmfPause, [sender] { sender->send(); });
  return true;
}

DialpadOptions CallActionButtonsModel::dtmfPadOptions() {
  DialpadOptions options;
  options.hint = context_.texts().enterDtmfDigits();
  options.buttonLabel = context_.texts().doneButton();
  std::weak_ptr<bool> alive = alive_;
  // Dialling and dismissing both just close the pad, because the digits were already handed over
  // through onChange.
  auto close = [this, alive](const std::string&, ViewContext&) {
    if (alive.lock()) closeDtmf();
  };
  options.onDial = close;
  options.onDismiss = close;
  options.onChange = [this, alive](const std::string& text, ViewContext*) {
    return alive.lock() ? onDtmfChanged(text) : false;
  };
  options.watchClipboard = false;
  options.hideOkButton = true;
  options.zeroHeldGivesPlus = false;
  return options;
}

void CallActionButtonsModel::setLevel(BtmExpansion level) {
  // Repeated requests for the same level, as a long drag makes them, cause no redraw.
  if (level == level_) return;
  level_ = level;
  notify({PanelChange::redraw});
}

void CallActionButtonsModel::toggleDtmfInput() {
  if (dtmfDisabled()) return;
  setLevel(level_ == BtmExpansion::dtmf ? BtmExpansion::twoRows : BtmExpansion::dtmf);
}

void CallActionButtonsModel::closeDtmf() {
  if (dtmfDisabled()) return;
  setLevel(BtmExpansion::twoRows);
}

void CallActionButtonsModel::showSecondRow() {
  if (level_ == BtmExpansion::oneRow) setLevel(BtmExpansion::twoRows);
}

void CallActionButtonsModel::toggleFold() { fold(level_ == BtmExpansion::oneRow); }

// Moves by one level at most. Unfolding leads from one row to two and does not open the pad;
// folding leads from the pad to two rows and from there to one.
void CallActionButtonsModel::fold(bool unfold) {
  if (!context_.mounted()) return;
  if (unfold) {
    showSecondRow();
  } else {
    setLevel(level_ == BtmExpansion::dtmf ? BtmExpansion::twoRows : BtmExpansion::oneRow);
  }
}

// ---------------------------------------------------------- drag, layout

void CallActionButtonsModel::dragUpdate(double delta) {
  if (!context_.mounted()) return;
  // Steps are judged from the level at which the drag began, not the current one. Dragging down
  // from the pad gives two rows, and a further step down in the same drag asks for two rows again,
  // so one long pull cannot run through to a single row. A positive sum folds, a negative one
  // unfolds.
  if (!dragStart_) dragStart_ = level_;
  dragSum_ += delta;
  if (dragSum_ > kDragStep) {
    if (*dragStart_ == BtmExpansion::dtmf) setLevel(BtmExpansion::twoRows);
    if (*dragStart_ == BtmExpansion::twoRows) setLevel(BtmExpansion::oneRow);
    dragSum_ = 0;
  } else if (dragSum_ < -kDragStep) {
    if (*dragStart_ == BtmExpansion::oneRow) setLevel(BtmExpansion::twoRows);
    if (*dragStart_ == BtmExpansion::twoRows && !dtmfDisabled()) setLevel(BtmExpansion::dtmf);
    dragSum_ = 0;
  }
}

// Without this the next drag would start with leftover distance and the old starting level.
void CallActionButtonsModel::dragEnd() {
  dragSum_ = 0;
  dragStart_.reset();
}

// Takes over the measured heights and tells whether one differed. With a line of 93, a handle of
// 13 and a first row of 80 change nothing; a second row of 90 then makes 183 instead of 180, which
// is stored and redrawn. Equal measures notify nothing, so a redraw laid out the same way does not
// cause another.
bool CallActionButtonsModel::afterLayout(double handle, double firstRow, double secondRow, double pad) {
  auto& heights = btmHeights();
  double& line = singleActionBtnLineSize();
  bool changed = false;
  if (handle + firstRow != line) {
    line = handle + firstRow;
    heights[BtmExpansion::oneRow] = line;
    changed = true;
  }
  if (line + secondRow != heights[BtmExpansion::twoRows]) {
    heights[BtmExpansion::twoRows] = line + secondRow;
    changed = true;
  }
  if (pad != heights[BtmExpansion::dtmf]) {
    heights[BtmExpansion::dtmf] = pad;
    changed = true;
  }
  if (changed && context_.mounted()) notify({PanelChange::redraw});
  return changed;
}

}  // namespace call_screens
