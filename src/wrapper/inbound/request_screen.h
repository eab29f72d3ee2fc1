#pragma once
// The engine's say over the requests liblinphone receives.
//
// Every request that belle-sip hands to liblinphone passes here first. It
// gets its real source (packet_source.h) in the header kSourceHeader, where
// liblinphone's readers of received headers find it (a header of that name
// that the sender wrote is removed), and its top Via's "received" and
// "rport" say that source, whatever the sender wrote there: every answer,
// the engine's and liblinphone's, goes to the request's real source where
// the Via asks for it (RFC 3581) and always over TCP and TLS (back on the
// connection, RFC 3261, 18.2.2), else to its sent-by host's port at the
// address it came from (RFC 3261, 18.2.1). The engine may refuse it with
// an answer of its own before liblinphone sees it. The 2xx answers to our
// REGISTERs tell the engine where its registrar really answered from.
//
// liblinphone offers no hook for this: the listener it puts on belle-sip's
// provider and the listener of its registration refreshers are set through
// calls that are redirected here (redirects/redirected_calls.h).
#include <belle-sip/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "packet_source.h"
#include "sip_status.h"

namespace pjw {

// Holds PacketSource::text() of the request's real source.
inline constexpr const char* kSourceHeader = "X-Pjw-Received-From";

struct ReceivedRequest {
  std::string method;
  bool inDialog = false;  // belongs to a dialog the stack knows
  PacketSource source;    // unknown when the read was not seen
  std::string event;      // the Event header's package in lower case, if any
  std::string callId;
  std::size_t mediaLines = 0;  // "m=" lines of the body (an SDP offer's media)
  // Why the message this request stands in for was refused by the gates
  // (refusal_stand_in.h; its body by received_body.h, which the gates read
  // every body with), and the answer it gets; empty for every other
  // request.
  std::string refusal;
  int refusalStatus = kBadRequest;
  // The option tags of its Require headers, as written.
  std::vector<std::string> required;
  // The request as the stack parsed it (its body as the gates wrote it),
  // for the engine's own readers; valid during the screen's call only.
  const belle_sip_request_t* parsed = nullptr;
};

// The engine's answer to a request: 0 passes it on to liblinphone; a status
// of 400 to 699 answers it with that status and these headers instead, and
// one of 200 to 299 too: the engine took the request itself.
// Left out, it is dropped unanswered: an ACK or a CANCEL, which nothing
// answers (RFC 3261, 17.1.1.3 and 9.2: belle-sip makes no server
// transaction for an ACK).
struct Refusal {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  bool leftOut = false;
};

struct RequestScreen {
  // For every request.
  std::function<Refusal(const ReceivedRequest&)> admit;
  // For every 2xx answer to a REGISTER, with the answer's real source.
  std::function<void(const PacketSource&)> registered;
};

// Engine thread, before the core is made (liblinphone sets its listener up
// then); replaces the screen of an earlier call. False when any of
// liblinphone's calls could not be redirected (`missing` names them):
// requests would then reach it unscreened, stand-ins of refused ones
// (refusal_stand_in.h) included.
bool installRequestScreen(RequestScreen screen, std::string* missing = nullptr);

// The SIP provider liblinphone's listener was put on (that of the running
// core), or null before a core has made one. The engine sends its own
// requests through it (out_of_dialog.h).
belle_sip_provider_t* stackProvider();

}  // namespace pjw
