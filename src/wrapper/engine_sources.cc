// Which received requests the engine takes, judged by where they really
// came from (request_screen.h). The engine listens on UDP on every
// interface, so anyone may send it a request with any From: only the
// registrar may ring the phone or leave a message outside a dialog, and only
// what arrives on its connection or from its address counts as its own.
#include <algorithm>

#include "engine.h"

namespace pjw {
namespace {

constexpr int kForbidden = 403;

}  // namespace

int Engine::admitRequest(const ReceivedRequest& request) {
  if (request.inDialog || (request.method != "INVITE" && request.method != "MESSAGE")) return 0;
  if (fromRegistrar(request.source)) return 0;
  log(2, "refused " + request.method + " from " +
             (request.source.known() ? request.source.text() : std::string("an unseen source")) +
             ": it does not come from the registrar");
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
