#pragma once
// Two of the main worker's calls joined into a three-party conference. The
// SIP worker mixes their audio once told to ("conference" op connect): that
// happens when a media report of either call finds both answered, and at
// once when both already are. Hold, mute and the loudspeaker act on both.
#include <memory>

#include "pj/ui_call.h"

namespace pj {

class Conference {
 public:
  Conference(std::shared_ptr<UiCall> firstCall, std::shared_ptr<UiCall> secondCall);
  ~Conference();
  Conference(const Conference&) = delete;
  Conference& operator=(const Conference&) = delete;

  std::shared_ptr<UiCall> firstCall;
  std::shared_ptr<UiCall> secondCall;

  bool isHeld() const { return firstCall->isHeld; }

  // Answers or resumes both calls and connects their audio when ready.
  void initialize();
  // A batch of media events of either call.
  void onCallChanged(const std::vector<CallEvent>& events);
  // Holds the second call and ends the conference; the first call goes on.
  void split();
  // Stops listening and tells the SIP worker to separate the calls.
  void destroy();
  void toggleHold();
  void toggleMicMute();
  void activateSpeaker(bool active);

 private:
  void listenForMedia();
  void stopListening();
  void sendConference(ConferenceOp op);
  bool bothConfirmed() const;
  CallbackKey key() const { return CallbackKey{this, 0}; }
};

}  // namespace pj
