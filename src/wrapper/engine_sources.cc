// Which received requests the engine takes, judged by where they really
// came from (request_screen.h). The engine listens on UDP on every
// interface, so anyone may send it a request with any From: only the
// registrar may ring the phone or leave a message outside a dialog, and only
// what arrives on its connection or from its address counts as its own.
#include <algorithm>
#include <array>
#include <string_view>

#include "engine.h"
#include "inbound/received_body.h"
#include "sent_refers.h"
#include "inbound/sip_status.h"
#include "inbound/sip_text.h"

namespace pjw {
namespace {

// Real offers carry a few media; each needs a line of the answer.
constexpr std::size_t kMaxMediaLines = 64;
// The extensions liblinphone takes in requests as the engine sets it up:
// its Supported header ("replaces, outbound"; "gruu" is removed, see
// engine.cc) and resource lists' NOTIFYs (RFC 4662), which the engine
// subscribes to with "Supported: eventlist".
constexpr std::array<std::string_view, 3> kUnderstoodTags = {"replaces", "outbound", "eventlist"};
// The Unsupported header names this many of the tags at most, each this
// long at most.
constexpr std::size_t kMaxUnsupportedNamed = 16;
constexpr std::size_t kMaxTagLength = 64;

bool understood(const std::string& tag) {
  return std::any_of(kUnderstoodTags.begin(), kUnderstoodTags.end(),
                     [&tag](std::string_view known) { return equalsLower(tag, known); });
}

// Whether the request requires an option tag liblinphone does not take;
// `named` gets those that are tokens, each once, joined for an Unsupported
// header (no other text of the sender's goes into the answer).
bool requiresUnknown(const std::vector<std::string>& required, std::string& named) {
  bool unknown = false;
  std::vector<std::string_view> listed;
  for (const std::string& tag : required) {
    if (understood(tag)) continue;
    unknown = true;
    const bool token = tag.size() <= kMaxTagLength && std::all_of(tag.begin(), tag.end(), isSipTokenChar);
    if (!token || listed.size() == kMaxUnsupportedNamed || std::find(listed.begin(), listed.end(), tag) != listed.end()) {
      continue;
    }
    listed.push_back(tag);
  }
  for (const std::string_view tag : listed) named += std::string(named.empty() ? "" : ", ") + std::string(tag);
  return unknown;
}

}  // namespace

Refusal Engine::admitRequest(const ReceivedRequest& request) {
  const std::string source = request.source.known() ? request.source.text() : std::string("an unseen source");
  // A request without a Call-ID (or with an empty one) has no transaction
  // to be answered in, and liblinphone reads its Call-ID unchecked (one
  // SUBSCRIBE datagram from any host ended the engine): it is left out.
  if (request.callId.empty()) {
    log(2, "left out " + request.method + " from " + source + " unanswered: it has no Call-ID");
    return {0, {}, true};
  }
  // Nothing answers an ACK or a CANCEL: one refused is left out.
  if (request.method == "ACK" || request.method == "CANCEL") {
    if (request.refusal.empty()) return {};
    log(2, "left out " + request.method + " from " + source + " unanswered: " + request.refusal);
    return {0, {}, true};
  }
  if (!request.refusal.empty()) {
    log(2, "refused " + request.method + " from " + source + ": " + request.refusal);
    // The kinds of body the phone takes, without a Content-Encoding (RFC
    // 3261, 8.2.3 and 21.4.16).
    if (request.refusalStatus == kUnsupportedMediaType) {
      Refusal refusal{kUnsupportedMediaType, {{"Accept-Encoding", "identity"}}};
      if (const std::string accepted = acceptedBodies(request.method); !accepted.empty()) {
        refusal.headers.insert(refusal.headers.begin(), {"Accept", accepted});
      }
      return refusal;
    }
    return {request.refusalStatus, {}};
  }
  // An extension the request requires that liblinphone would not honour
  // (RFC 3261, 8.2.2.3): a call that asks for one rang as if it took it.
  if (std::string named; requiresUnknown(request.required, named)) {
    log(2, "refused " + request.method + " from " + source + ": it requires an extension not supported");
    if (named.empty()) return {kBadExtension, {}};
    return {kBadExtension, {{"Unsupported", named}}};
  }
  // No answer could be built to an offer of that many media (liblinphone
  // wrote a 200 without one, its answer over 32 KiB).
  if ((request.method == "INVITE" || request.method == "UPDATE") && request.mediaLines > kMaxMediaLines) {
    log(2, "refused " + request.method + " from " + source + ": an offer of " + std::to_string(request.mediaLines) +
               " media");
    return {kNotAcceptableHere, {}};
  }
  // Only the NOTIFYs of the engine's own REFER may end a call.
  if (request.inDialog && request.method == "NOTIFY" && request.event == "refer" && !referSentIn(request.callId)) {
    log(2, "refused NOTIFY of a transfer from " + source + ": no REFER was sent in its dialog");
    return {kNoSuchSubscription, {}};
  }
  // The phone serves no subscriptions: liblinphone kept every SUBSCRIBE
  // outside a dialog (most never answered, presence answered 200) for the
  // expiry its sender chose. Refused at once, from the registrar 489 (RFC
  // 6665, 7.2.1), from anyone else 403 as the other requests of outsiders.
  if (!request.inDialog && request.method == "SUBSCRIBE") {
    const bool registrar = fromRegistrar(request.source);
    log(2, "refused SUBSCRIBE from " + source +
               (registrar ? ": the phone serves no subscriptions" : ": it does not come from the registrar"));
    return {registrar ? kBadEvent : kForbidden, {}};
  }
  // A check-sync notice makes the phone fetch its settings: only the
  // registrar may send one.
  const bool checkSync = request.method == "NOTIFY" && request.event == "check-sync";
  if (request.inDialog || (request.method != "INVITE" && request.method != "MESSAGE" && !checkSync)) return {};
  if (fromRegistrar(request.source)) return request.method == "MESSAGE" ? takeText(request) : Refusal{};
  log(2, "refused " + request.method + " from " + source + ": it does not come from the registrar");
  return {kForbidden, {}};
}

void Engine::registrarAnswered(const PacketSource& source) {
  if (!fromRegistrar(source)) registrarSources_.push_back(source);
}

bool Engine::fromRegistrar(const PacketSource& source) const {
  return source.known() && std::find(registrarSources_.begin(), registrarSources_.end(), source) !=
                               registrarSources_.end();
}

}  // namespace pjw
