#pragma once
// Every call of liblinphone, belle-sip and mediastreamer that the engine
// redirects to code of its own, in one table (redirected_calls.cc): which
// library's calls, why, and the library version each was checked against.
// liblinphone offers no hook for any of them; the redirect rewrites the
// calling library's global offset table (got_patch.h), so it holds only as
// long as that library still makes the call for the same purpose. After a
// library update, read the table against the new version.
//
// The calls come in groups, each installed by the part of the engine that
// needs it. The groups that gate what reaches the stack (the request
// screen, the stream gate, the datagram guard, the refresher guards) are
// of use only whole: when any call of theirs cannot be redirected the
// engine does not start. The others are installed where they can be.
#include <initializer_list>
#include <string>

namespace pjw {

enum class RedirectGroup {
  requestScreen,    // inbound/request_screen.h
  streamGate,       // inbound/stream_gate.h
  datagramGuard,    // inbound/udp_guard.h
  refresherGuards,  // register_outcome.h
  resolverNames,    // resolver_names.h
  earlyAck,         // early_ack.h
  callDialogs,      // call_dialogs.h
  addressPrint,     // address_print.h
  stackWait,        // stack_wait.h
  wavPlayer,        // wav_player_path.h
};

// What a redirected call now reaches.
struct RedirectTarget {
  const char* symbol;
  void* function;
};

// Redirects the group's calls to `targets` (one for each call the table
// lists for the group, by symbol). True when the group is in place: for a
// whole group, every call in every library named; for another, at least
// one call in each. Otherwise `missing` (when given) names the calls not
// redirected, "a, b". A target the table does not list is never redirected.
bool redirectGroup(RedirectGroup group, std::initializer_list<RedirectTarget> targets, std::string* missing = nullptr);

}  // namespace pjw
