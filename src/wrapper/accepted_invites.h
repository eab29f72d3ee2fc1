#pragma once
// The INVITE transactions of our calls that a 2xx answered. belle-sip keeps
// such a transaction "accepted" for 64*T1 (32 s, RFC 6026) to take the
// answer's retransmissions, and with it the call's operation (its offer and
// answer), its request and answer and its dialog with the BYE: about 45 KB
// a call, so 32 calls set up and ended within a few seconds held 1.5 MB
// until their timers ran out. Once the call has ended nothing is left for
// the transaction to take: it is ended with the call.
#include <belle-sip/belle-sip.h>

#include <string>

namespace pjw {

// Engine thread: notes the transaction of a 2xx to an INVITE of ours (any
// other answer is ignored).
void noteAcceptedInvite(const belle_sip_response_event_t* event);

// Engine thread: the call with this Call-ID has ended; its INVITE
// transactions still waiting in the accepted state end now. (A transaction
// leaves the notes when belle-sip frees it, also with its core.)
void endAcceptedInvites(const std::string& callId);

}  // namespace pjw
