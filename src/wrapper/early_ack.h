#pragma once
// The ACK of a 2xx to our INVITE goes out as soon as the 2xx is read.
//
// liblinphone sends the ACK only after it has handled the answer: the call
// state changes and the start of the call's audio streams (opening the sound
// devices) come first, which held the ACK back for milliseconds. Where the
// INVITE carried the offer, the ACK has no body and nothing of liblinphone's
// handling goes into it: the engine sends it through the dialog at once
// (which keeps it for the 2xx's retransmissions, as it keeps liblinphone's),
// and liblinphone's own ACK for the same dialog and CSeq is dropped.
#include <belle-sip/belle-sip.h>

namespace pjw {

// Engine thread, around liblinphone's handling of an answer: sends the ACK
// of a 2xx to an INVITE with a body, in a confirmed dialog, at once, and
// drops liblinphone's ACK of it until the scope ends. Every transaction a
// 2xx accepted is noted to end with its call (accepted_invites.h).
class EarlyAck {
 public:
  explicit EarlyAck(const belle_sip_response_event_t* event);
  ~EarlyAck();
  EarlyAck(const EarlyAck&) = delete;
  EarlyAck& operator=(const EarlyAck&) = delete;
};

// Redirects liblinphone's sending of ACKs, so that one already sent is not
// sent twice. False when that could not be done: then no ACK is sent early.
bool installEarlyAck();

}  // namespace pjw
