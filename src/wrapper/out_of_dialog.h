#pragma once
// Requests the engine sends outside any dialog (MESSAGE, OPTIONS, NOTIFY) on
// belle-sip's own layer, through the provider liblinphone made, so that they
// share its transports, connections and credentials.
//
// liblinphone's chat rooms keep only user and host of a peer's URI (a
// MESSAGE to "sip:carol@pbx:15060;transport=tcp" went to port 5060 over
// the account's transport) and report every refusal as 408; it has no
// out-of-dialog OPTIONS at all. Here the Request-URI is the target as given
// and the caller gets the far end's final answer. Its NOTIFY outside a
// dialog carried no custom header and reported no answer either.
//
// The transactions are marked as the engine's own: liblinphone's listeners
// never see their events (request_screen.cc holds them back), the engine's
// listener on the same provider handles them. A 401 or 407 is answered
// again with the account's credentials, which liblinphone's listener hands
// to belle-sip like for its own requests.
#include <belle-sip/belle-sip.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace pjw {

struct OutOfDialogRequest {
  std::string method;
  std::string target;               // Request-URI (port and transport kept) and To
  std::string from;                 // the account's identity
  std::vector<std::string> routes;  // loose routes ahead of the target: the registrar
  std::string userAgent;
  std::string contact;  // the account's contact, for requests that want one
  // Added after the engine's own headers, in this order. A name that is
  // no token or a value with a line break refuses the request.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string contentType;  // "type/subtype;params", with a body
  std::string body;
};

struct OutOfDialogResult {
  int code = 0;
  std::string reason;
  // The final answer, valid during the call only; null when none came (a
  // time-out, 408, or a transport failure, 503).
  const belle_sip_response_t* response = nullptr;
  // The request as it last went out (after a challenge, the answered one),
  // valid during the call only; null when none went.
  const belle_sip_request_t* request = nullptr;
};

using OutOfDialogDone = std::function<void(const OutOfDialogResult&)>;

// Engine thread. `done` runs exactly once, on the engine thread: with the
// final answer, or at once with 400 "invalid target" when the target or
// identity does not parse, 400 "invalid header" for a header that would
// break the request, and 503 when the stack cannot send.
void sendOutOfDialog(const OutOfDialogRequest& request, OutOfDialogDone done);

// Whether a transaction is one of these requests'.
bool isOutOfDialogTransaction(const belle_sip_transaction_t* transaction);

// Before the core goes: every request under way ends with this answer and
// the engine's listener leaves the provider.
void abandonOutOfDialog(int code, const std::string& reason);

}  // namespace pjw
