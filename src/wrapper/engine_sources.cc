// Which received requests the engine takes, judged by where they really
// came from (request_screen.h). The engine listens on UDP on every
// interface, so anyone may send it a request with any From: only the
// registrar may ring the phone or leave a message outside a dialog, and only
// what arrives on its connection or from its address counts as its own.
#include <algorithm>

#include "engine.h"
#include "sent_refers.h"

namespace pjw {
namespace {

constexpr int kBadRequest = 400;
constexpr int kForbidden = 403;
constexpr int kNoSuchSubscription = 481;
constexpr int kNotAcceptableHere = 488;
// Real offers carry a few media; each needs a line of the answer.
constexpr std::size_t kMaxMediaLines = 64;
constexpr std::size_t kMaxSipfrag = 1024;

}  // namespace

int Engine::admitRequest(const ReceivedRequest& request) {
  const std::string source = request.source.known() ? request.source.text() : std::string("an unseen source");
  if (!request.refusal.empty()) {
    log(2, "refused " + request.method + " from " + source + ": " + request.refusal);
    return kBadRequest;
  }
  // liblinphone parses XML bodies (typing and delivery notices, also inside
  // CPIM) itself: entities expanded, many attributes held the engine for
  // seconds, and a typing notice it could not read ended the process.
  if (!request.xmlBodyRefusal.empty()) {
    log(2, "refused " + request.method + " from " + source + ": " + request.xmlBodyRefusal);
    return kBadRequest;
  }
  // No answer could be built to an offer of that many media (liblinphone
  // wrote a 200 without one, its answer over 32 KiB).
  if ((request.method == "INVITE" || request.method == "UPDATE") && request.mediaLines > kMaxMediaLines) {
    log(2, "refused " + request.method + " from " + source + ": an offer of " + std::to_string(request.mediaLines) +
               " media");
    return kNotAcceptableHere;
  }
  // Only the NOTIFYs of the engine's own REFER may end a call.
  if (request.inDialog && request.method == "NOTIFY" && request.event == "refer" && !referSentIn(request.callId)) {
    log(2, "refused NOTIFY of a transfer from " + source + ": no REFER was sent in its dialog");
    return kNoSuchSubscription;
  }
  // liblinphone parses a transfer notice's sipfrag as a SIP message, in
  // time that grows with the square of a URI's length; a real one is a
  // status line and perhaps a few short headers.
  if (request.method == "NOTIFY" && request.event == "refer" && request.bodySize > kMaxSipfrag) {
    log(2, "refused NOTIFY of a transfer from " + source + ": a sipfrag of " + std::to_string(request.bodySize) +
               " bytes");
    return kBadRequest;
  }
  // A check-sync notice makes the phone fetch its settings: only the
  // registrar may send one.
  const bool checkSync = request.method == "NOTIFY" && request.event == "check-sync";
  if (request.inDialog || (request.method != "INVITE" && request.method != "MESSAGE" && !checkSync)) return 0;
  if (fromRegistrar(request.source)) return 0;
  log(2, "refused " + request.method + " from " + source + ": it does not come from the registrar");
  return kForbidden;
}

void Engine::registrarAnswered(const PacketSource& source) {
  if (!fromRegistrar(source)) registrarSources_.push_back(source);
}

bool Engine::fromRegistrar(const PacketSource& source) const {
  return source.known() && std::find(registrarSources_.begin(), registrarSources_.end(), source) !=
                               registrarSources_.end();
}

}  // namespace pjw
