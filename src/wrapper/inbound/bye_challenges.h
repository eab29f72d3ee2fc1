#pragma once
// liblinphone freed the operation of a BYE it had sent with credentials when
// that BYE was challenged again, and the engine thread ended (SIGSEGV in its
// SalOp::unref: 30 of 44 calls whose BYE the far end challenged twice). A
// second challenge to a call's BYE is refused, so its stand-in's 502 ends
// the BYE as a 500 would; the first challenge is answered as always.
#include <string_view>

namespace pjw {

// The phone wrote `written` (a message, or the first part of one): a BYE
// is noted by its top-Via branch (the newest 256). Any thread.
void noteSentRequest(std::string_view written);

// Whether `head` (an answer as the stack is to read it, its lines ended by
// CRLF) is a 401 or 407 to a BYE of a call whose BYE of another top-Via
// branch was challenged before; a first challenge, to a BYE the phone sent,
// is noted (the newest 256 calls). Any thread.
bool isSecondByeChallenge(std::string_view head);

}  // namespace pjw
