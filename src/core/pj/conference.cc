/*
 * Drives two calls as one by applying hold, mute and speaker to both and telling the SIP worker
 * when to join or separate them. Media callbacks on both calls lead to onCallChanged, which sends
 * connect once both are confirmed and then unregisters itself.
 */
#include "pj/conference.h"

#include "logging/logger.h"
#include "pj/messages/port_message.h"

namespace pj {

namespace {
const logging::Logger kLog("Conference");
}

Conference::Conference(std::shared_ptr<UiCall> first, std::shared_ptr<UiCall> second)
    : firstCall(std::move(first)), secondCall(std::move(second)) {}

// The media callbacks capture a bare `this`, so they must be gone before the object is.
Conference::~Conference() { stopListening(); }

bool Conference::bothConfirmed() const {
  return firstCall->invState == PjInvState::confirmed && secondCall->invState == PjInvState::confirmed;
}

void Conference::sendConference(ConferenceOp op) {
  firstCall->callControl().sendToPj(
      encodeMessage(MessageFlow::toSipWorker, What::conference,
                    {{"op", enumName(op)}, {"firstCall", firstCall->callId}, {"secondCall", secondCall->callId}}));
}

void Conference::listenForMedia() {
  auto onMedia = [this](const std::vector<CallEvent>& events) { onCallChanged(events); };
  firstCall->registerFor(key(), onMedia, {static_cast<int>(CallChange::media)});
  secondCall->registerFor(key(), onMedia, {static_cast<int>(CallChange::media)});
}

void Conference::stopListening() {
  firstCall->deregister(key());
  secondCall->deregister(key());
}

void Conference::initialize() {
  firstCall->activate();
  secondCall->activate();
  // Registered before the check, so a call confirmed later still leads to connect.
  listenForMedia();
  if (bothConfirmed()) sendConference(ConferenceOp::connect);
}

void Conference::onCallChanged(const std::vector<CallEvent>&) {
  if (!bothConfirmed()) return;
  sendConference(ConferenceOp::connect);
  stopListening();
}

void Conference::toggleHold() {
  kLog.fine(std::string("toggle Hold called: currently ") + (isHeld() ? "held" : "active"));
  if (!isHeld()) {
    firstCall->hold(true);
    secondCall->hold(true);
    return;
  }
  // onCallChanged stopped listening after the last connect; the resumed media would go unnoticed
  // without registering again first.
  listenForMedia();
  firstCall->hold(false);
  secondCall->hold(false);
}

void Conference::toggleMicMute() {
  kLog.fine(std::string("toggleMicMute: firstCall.isMuted=") + (firstCall->isMuted ? "true" : "false") +
            ", secondCall.isMuted=" + (secondCall->isMuted ? "true" : "false"));
  // With one call muted and the other not, this is false and both end up unmuted.
  bool mute = !(firstCall->isMuted || secondCall->isMuted);
  firstCall->mute(mute);
  secondCall->mute(mute);
}

void Conference::split() {
  secondCall->hold(true);
  destroy();
}

void Conference::destroy() {
  // Stops first, so a late media report cannot send connect after the destroy.
  stopListening();
  sendConference(ConferenceOp::destroy);
}

void Conference::activateSpeaker(bool active) {
  firstCall->activateSpeaker(active);
  secondCall->activateSpeaker(active);
}

}  // namespace pj
