/*
 * Chooses which calls appear as bubbles, builds the buttons of an expanded bubble and keeps track
 * of which one is expanded. Calls come from callScreenCalls() and are filtered against the main
 * and second call the screen passes in. The area model keeps the last filtered list, so a
 * repository event can tell a newly ringing call from a known one. Both models register under
 * their own address and deregister in their destructors.
 */
#include "ui/call_screens/bubbles_area.h"

#include <algorithm>

#include "l10n/s.h"
#include "logging/logger.h"
#include "ui/call_screens/call_screen_elements.h"

namespace call_screens {
namespace {

const logging::Logger kLog("bubble_widget");

constexpr std::uint32_t kRed = 0xFFB71C1C;
constexpr std::uint32_t kGrey = 0xFF616161;
constexpr std::uint32_t kGreen = 0xFF4CAF50;

// Calls are matched by callId, not by pointer. A null matches nothing, not even another null, so
// an absent main or second call filters nothing out.
bool sameCall(const UiCallPtr& a, const UiCallPtr& b) { return a && b && a->callId == b->callId; }

bool contains(const std::vector<UiCallPtr>& calls, const UiCallPtr& call) {
  return std::any_of(calls.begin(), calls.end(), [&](const UiCallPtr& c) { return sameCall(c, call); });
}

bool inState(const UiCallPtr& call, std::initializer_list<pj::CallState> states) {
  return call && std::find(states.begin(), states.end(), call->state()) != states.end();
}

}  // namespace

std::vector<UiCallPtr> bubbleCalls(const UiCallPtr& mainCall, const UiCallPtr& secondCall) {
  std::vector<UiCallPtr> result;
  for (const auto& call : callScreenCalls().callsByState()) {
    if (call->hidden || sameCall(call, mainCall) || sameCall(call, secondCall)) continue;
    result.push_back(call);
  }
  return result;
}

BubbleSizes bubbleSizes(double contentWidth) {
  // The limit belongs to the small set: a width of 400 gives icons of 18 with a gap of 12, 401
  // gives 25 and 20.
  if (contentWidth <= 400) return {18, 3, 12};
  return {25, 5, 20};
}

std::vector<BubbleButton> bubbleButtons(ViewContext& context, const UiCallPtr& call, const UiCallPtr& mainCall,
                                        const UiCallPtr& secondCall, std::function<void()> blindTransfer) {
  const S& s = context.texts();
  std::string id = std::to_string(call->callId);
  bool ringing = call->state() == pj::CallState::incoming;
  bool held = call->state() == pj::CallState::held;
  bool conference = secondCall != nullptr;
  std::string mainParty = mainCall ? mainCall->remoteInfo.getPuiName() : "";
  std::vector<BubbleButton> buttons;

  // Declining and terminating both go through hangUp(); a held call has to be resumed first. The
  // captured pointer keeps the call alive as long as the button exists.
  buttons.push_back({"bubbles.hangup_" + id, "call_end", kRed,
                     ringing ? s.callActionHintDecline() : s.callActionHintTerminate(), !held, [call] {
                       kLog.fine("decline button was pressed");
                       call->hangUp();
                     }});
  if (ringing) {
    buttons.push_back({"bubbles.transfer_" + id, "call_missed_outgoing", kGrey, s.callActionHintBlindTransfer(), true,
                       std::move(blindTransfer)});
  } else {
    // One of the two calls has to be past its setup: if this call and the main call are both in
    // calling, the button is disabled; with a connected main call it is enabled, unless there is a
    // second call.
    bool bothEarly = inState(call, {pj::CallState::incoming, pj::CallState::calling}) &&
                     inState(mainCall, {pj::CallState::incoming, pj::CallState::calling});
    buttons.push_back({"bubbles.transfer_" + id, "merge", kGrey, s.callActionHintTransferTo(mainParty),
                       !conference && !bothEarly && mainCall != nullptr, [call, mainCall] {
                         if (mainCall) mainCall->transferToReplaces(call);
                       }});
  }
  buttons.push_back({"bubbles.show_" + id, "add_to_home_screen", kGrey, s.callActionHintShowInCenter(), true,
                     [call] { callScreenCalls().setNewMain(call, nullptr); }});
  // Deduced as an initializer_list, the type inState() takes. The calling state is left out, so
  // neither call may still be in it when a conference starts.
  auto joinable = {pj::CallState::held, pj::CallState::connected, pj::CallState::incoming};
  buttons.push_back({"bubbles.conference_" + id, "", kGrey, s.callActionHintConferenceWith(mainParty),
                     !conference && inState(call, joinable) && inState(mainCall, joinable),
                     [call, mainCall] {
                       if (mainCall) callScreenCalls().setNewMain(mainCall, call);
                     },
                     kConferencePicture});
  if (ringing) {
    buttons.push_back({"bubbles.answer_" + id, "call", kGreen, s.callActionHintAccept(), true,
                       [call] { callScreenCalls().answer(call); }});
  } else {
    auto all = callScreenCalls().callsByState();
    bool anyCalling =
        std::any_of(all.begin(), all.end(), [](const UiCallPtr& c) { return c->state() == pj::CallState::calling; });
    buttons.push_back({"bubbles.hold_" + id, held ? "play_arrow" : "pause", held ? kGreen : kGrey,
                       held ? s.callActionHintResume() : s.callActionHintHold(),
                       inState(call, {pj::CallState::held, pj::CallState::connected}) && !anyCalling, [call] {
                         // Read before toggleHold(), which can change it. A resumed call moves to
                         // the centre, while one just put on hold stays where it is.
                         bool wasHeld = call->isHeld;
                         callScreenCalls().toggleHold(call);
                         if (wasHeld) callScreenCalls().setNewMain(call, nullptr);
                       }});
  }
  return buttons;
}

BubblesAreaModel::BubblesAreaModel(ViewContext& context, std::function<void()> collapse, UiCallPtr mainCall,
                                   UiCallPtr secondCall)
    : context_(context), collapse_(std::move(collapse)), main_(std::move(mainCall)), second_(std::move(secondCall)) {
  // Filled before listening starts, so calls that already ring count as known and the first
  // repository event does not expand them.
  shown_ = bubbleCalls(main_, second_);
  callScreenCalls().listenRepository({this}, [this] { onCallAddedOrRemoved(); });
}

BubblesAreaModel::~BubblesAreaModel() { callScreenCalls().stopListening({this}); }

void BubblesAreaModel::update(std::function<void()> collapse, UiCallPtr mainCall, UiCallPtr secondCall) {
  collapse_ = std::move(collapse);
  main_ = std::move(mainCall);
  second_ = std::move(secondCall);
  shown_ = bubbleCalls(main_, second_);
  // A call that became main or second, or is gone, has no bubble left to expand. No redraw is sent
  // from here.
  if (expanded_ && !contains(shown_, expanded_)) expanded_ = nullptr;
}

bool BubblesAreaModel::isExpanded(const UiCallPtr& call) const { return sameCall(call, expanded_); }

void BubblesAreaModel::tapBubble(const UiCallPtr& call) {
  expanded_ = sameCall(call, expanded_) ? nullptr : call;
  redraw();
}

void BubblesAreaModel::tapOutside() {
  if (collapse_) collapse_();
}

void BubblesAreaModel::onCallAddedOrRemoved() {
  auto fresh = bubbleCalls(main_, second_);
  UiCallPtr expand;
  // Compares with the old shown_, which is therefore replaced only afterwards. With 7 shown and
  // expanded, a ringing 9 gives 7 and 9, and 9 expands in place of 7. When 9 goes again nothing is
  // new, so no card stays expanded.
  for (const auto& call : fresh) {
    if (call->state() == pj::CallState::incoming && !contains(shown_, call)) {
      expand = call;
      break;
    }
  }
  expanded_ = expand;
  if (fresh.empty()) callScreenCalls().setSpeakerOff();
  shown_ = std::move(fresh);
  redraw();
}

BubbleModel::BubbleModel(UiCallPtr call, bool expanded, UiCallPtr mainCall, UiCallPtr secondCall)
    : call_(std::move(call)) {
  auto redrawAll = [this] { notify({BubblesChange::redraw}); };
  if (expanded) {
    for (const auto& other : {mainCall, secondCall}) {
      // The bubble's own call gets its narrower registration below, under the same key.
      if (!other || sameCall(other, call_)) continue;
      other->registerVoid({this}, redrawAll);
      followed_.push_back(other);
    }
  }
  call_->registerVoidFor({this}, redrawAll,
                         {static_cast<int>(CallChange::state), static_cast<int>(CallChange::remote)});
  followed_.push_back(call_);
}

BubbleModel::~BubbleModel() {
  // The weak pointers do not keep the main and second call alive, and a call already gone needs no
  // deregistering. A living one would otherwise call back into the destroyed model.
  for (const auto& weak : followed_) {
    if (auto call = weak.lock()) call->deregister({this});
  }
}

}  // namespace call_screens
