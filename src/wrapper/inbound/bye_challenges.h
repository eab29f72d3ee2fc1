#pragma once
// liblinphone freed the operation of a BYE it had sent with credentials when
// that BYE was challenged again, and the engine thread ended (SIGSEGV in its
// SalOp::unref: 30 of 44 calls whose BYE the far end challenged twice). A
// second challenge to a call's BYE is refused, so its stand-in's 502 ends
// the BYE as a 500 would; the first challenge is answered as always.
//
// Answers are matched to the BYEs the phone wrote as the stack matches
// them: by the top Via's branch and the CSeq's method, each BYE noted when
// it was written (over streams and datagrams alike). Which call a BYE
// belongs to is the dialog the phone wrote in it (its Call-ID and To tag:
// the dialogs of forked answers share a Call-ID); the Call-ID an answer
// names is never looked at (a guard that found the call by it was led by
// whatever the sender wrote there: 256 challenges with made-up Call-IDs
// pushed a call out, and its second challenge reached liblinphone).
//
// Bounded: the newest kByesKept BYEs, each for kByeKept after it was
// written (the stack's transaction of a BYE ends within 32 s, 64 * T1). A
// BYE still open (not finally answered) or challenged is never pushed out
// by the BYEs of other calls, and answers add nothing: when every entry is
// open, a newer BYE is not noted, and a challenge to it is refused. One
// call (a Call-ID) keeps at most kByesKeptPerCall: the phone sends a BYE
// to each device that answers a forked INVITE, and 1,024 devices that left
// their BYEs open filled the table, so the first challenge to any other
// call's hang-up was refused for a minute.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pjw {

inline constexpr std::size_t kByesKept = 1024;
inline constexpr std::size_t kByesKeptPerCall = 16;
inline constexpr std::chrono::seconds kByeKept{64};

// The phone wrote `written` (a message, or the first part of one): a BYE
// is noted by its top-Via branch, with the dialog it names. Any thread.
void noteSentRequest(std::string_view written);

// An answer (`head`, its start line and header lines as the stack is to
// read them, each ended by CRLF) to a BYE: a final one is noted, and for a
// 401 or 407 that is refused, why: one to a BYE of a dialog another of
// whose BYEs was challenged before, or to no BYE the phone has open (the stack
// would match it to none). Nothing for any other answer. Any thread.
std::optional<std::string> byeChallengeRefusal(std::string_view head);

}  // namespace pjw
