/*
 * Turns SIP messages and hold or mute requests into call state and tells listeners what changed. A
 * request goes through the subclass's sending method before the flag changes, and announce()
 * reports it. A message is read by getHistory() for the group and exchange, and by
 * updatePartnerInfo() for the remote and redirecting parties. Header texts come from the other
 * side, so parse errors are caught and logged here.
 */
#include "call/call.h"

#include "helper/string_utils.h"
#include "logging/logger.h"

namespace {
const logging::Logger kLog("call");

std::string joined(const std::vector<std::string>& values) {
  std::string text;
  for (const auto& v : values) text += (text.empty() ? "" : ", ") + v;
  return "[" + text + "]";
}

const std::string* firstOf(const pj::SipMessage& message, const pj::HeaderName& name) {
  return message.first(name);
}

// Turns the parser's exception into an empty result, so that one malformed header does not abort
// the handling of the whole message.
std::optional<pj::NamedUri> parseParty(const std::string& text) {
  try {
    return pj::NamedUri::parse1(text);
  } catch (const std::exception& e) {
    kLog.fine(std::string("party does not parse: ") + e.what());
    return std::nullopt;
  }
}

// No party and a party without a URI give the same empty result, so a comparison of two results
// sees no change between them.
std::optional<std::string> userOf(const std::optional<pj::NamedUri>& party) {
  if (!party || !party->uri) return std::nullopt;
  return party->uri->user;
}
}  // namespace

Call::Call(std::int64_t callId, CallData callData, Identity identity, pj::PjInvState invState, bool hidden,
           std::optional<pj::SipMessage> message, std::string stateText, std::string uuid)
    : Notifier(equivalentEvents()),
      callId(callId),
      uuid(std::move(uuid)),
      callData(std::move(callData)),
      identity(std::move(identity)),
      invState(invState),
      stateText(std::move(stateText)),
      hidden(hidden),
      initialMessage_(std::move(message)) {}

// The 9 must match the number of CallChange enumerators, since each kind needs a group of its own.
Notifier<CallEvent>::Groups Call::equivalentEvents() { return oneCbPerEvtType(9); }

pj::CallState Call::state() const { return pj::callStateFromParts(invState, callData.direction, isHeld); }

void Call::announce(CallChange change, CallEventValue value) {
  CallEvent event;
  event.change = change;
  event.value = std::move(value);
  event.call = this;
  notify(std::move(event));
}

// The request goes out before the flag is set: when sendHold() returns false, isHeld still tells
// the old state and listeners hear nothing.
void Call::hold(bool held) {
  if (held == isHeld) return;
  if (!sendHold(held)) return;
  kLog.fine(std::string("switching hold to ") + (held ? "true" : "false"));
  isHeld = held;
  announce(CallChange::hold, held);
}

void Call::mute(bool muted) {
  if (muted == isMuted) return;
  sendMute(muted);
  isMuted = muted;
  announce(CallChange::mute, muted);
}

// The message is moved out first, so a second run finds nothing. A message without a status is a
// request, whose sender is the remote party. The history comes first, so group and exchange are
// set when updatePartnerInfo() announces.
void Call::readInitialMessage() {
  if (!initialMessage_) return;
  auto message = std::move(*initialMessage_);
  initialMessage_.reset();
  getHistory(message);
  updatePartnerInfo(message, !message.status.has_value());
}

void Call::setRemoteParty(const pj::NamedUri&, bool) {}

void Call::updatePartnerInfo(const pj::SipMessage& message, bool remoteIsSender) {
  const std::string* refBy = firstOf(message, pj::hdr::referredBy);
  if (!refBy) kLog.finer("_updatePartnerInfo - refBy is null");
  const std::string* remote = firstOf(message, remoteIsSender ? pj::hdr::from : pj::hdr::to);
  if (!remote) kLog.finer("_updatePartnerInfo - sipRemote is null");
  const std::string* asserted = firstOf(message, pj::hdr::pAssertedIdentity);
  if (!asserted) {
    kLog.finer("_updatePartnerInfo - pAsserted is null");
    if (!remote) {
      kLog.finer("_updatePartnerInfo - setRemoteUri with null - abort");
      return;
    }
  }
  // A CSeq of "2 BYE" splits into "2" and "BYE"; the last word decides, and the method ends before
  // either party is touched.
  if (const std::string* cseq = firstOf(message, pj::hdr::cseq)) {
    auto words = helper::StringUtils::split(*cseq, " ");
    if (!words.empty() && helper::StringUtils::toLower(words.back()).find("bye") != std::string::npos) return;
  }
  const std::string* partyText = asserted ? asserted : remote;
  if (partyText) {
    if (auto party = parseParty(*partyText)) {
      setRemoteParty(*party, asserted != nullptr);
    } else {
      // Keep the party we have: a text that is no name-addr names nobody.
      kLog.fine("remote party kept, text does not parse");
    }
  }
  if (refBy) {
    kLog.finer("_updatePartnerInfo - refBy is set");
    // The old party is kept before setVia() replaces it, even with none when Referred-By does not
    // parse. Only the user parts are compared: a new display name or host alone is stored but not
    // announced.
    auto oldVia = callData.via();
    std::optional<pj::NamedUri> newVia = parseParty(*refBy);
    callData.setVia(newVia);
    if (userOf(oldVia) != userOf(newVia)) announce(CallChange::remote);
  }
}

void Call::getHistory(const pj::SipMessage& message) {
  auto [groups, lines] = analyzeHistInfo(message.headers.get(pj::hdr::historyInfo));
  if (!groups.empty()) {
    group = groups.front();
    callData.group = groups.front().toString();
  }
  if (!lines.empty()) exchange = lines.front();
}

std::pair<std::vector<pj::NamedUri>, std::vector<pj::NamedUri>> Call::analyzeHistInfo(
    const std::vector<std::string>* values) {
  std::vector<pj::NamedUri> groups;
  std::vector<pj::NamedUri> lines;
  if (!values || values->empty()) return {groups, lines};
  kLog.fine("analyzing History-Info: " + joined(*values));
  std::vector<pj::NamedUri> entries;
  try {
    // The values are parsed together, so one that throws leaves both lists empty.
    entries = pj::NamedUri::parseList(*values);
  } catch (const std::exception& e) {
    kLog.fine(std::string("History-Info does not parse: ") + e.what());
    return {groups, lines};
  }
  // Walking backwards puts the latest entry in front, which getHistory() takes: group A, line L,
  // group B gives groups B, A and lines L.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const auto* type = it->params.find("type");
    if (!type || !*type) continue;
    if (**type == "group") {
      groups.push_back(*it);
    } else if (**type == "line") {
      lines.push_back(*it);
    }
  }
  return {groups, lines};
}

std::optional<std::string> Call::checkForImageUri(const pj::SipMessage& message) {
  const auto* values = message.headers.get(pj::hdr::callInfo);
  if (!values) return std::nullopt;
  for (const auto& value : *values) {
    if (value.find("purpose=icon") == std::string::npos || !value.starts_with("<http")) continue;
    auto close = value.find('>');
    // The first qualifying value decides; without ">" there is no picture.
    if (close == std::string::npos) return std::nullopt;
    // With ">" at position 10 this takes the 9 characters at positions 1 to 9, without the
    // brackets.
    return value.substr(1, close - 1);
  }
  return std::nullopt;
}
