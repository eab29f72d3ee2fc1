// Subscriptions ("subscribe", "resubscribe", "unsubscribe",
// "removeSubscription") with their "onStateChanged", "onNotify" and
// "onRefreshNeeded" events; unsolicited NOTIFY out and in; "ipChange".
#include <cstring>
#include <strings.h>

#include "engine.h"
#include "linphone_text.h"
#include "sip_message.h"

namespace pjw {
namespace {

// Result statuses of the subscription requests.
constexpr int kOk = 0;
// Serves for a bad request as well as for a refusal by the stack: a missing account, an unknown
// identifier and a failed send all come back with this status.
constexpr int kInvalidArgument = 70004;
constexpr int kInvalidUri = 171039;
// States of "onStateChanged", numbered as the worker passes them on.
int stateNumber(const std::string& name) {
  // The comparison is exact and case-sensitive. A name outside these five gives 0, so a new state
  // needs its own line here before it is emitted.
  if (name == "SENT") return 1;
  if (name == "ACCEPTED") return 2;
  if (name == "PENDING") return 3;
  if (name == "ACTIVE") return 4;
  if (name == "TERMINATED") return 5;
  return 0;
}

// The text is built from the content's size, not up to a terminator, so zero bytes in a body
// survive. A missing body or a null buffer gives an empty string.
std::string contentText(const LinphoneContent* body) {
  if (body == nullptr) return {};
  const uint8_t* buffer = linphone_content_get_buffer(body);
  const size_t size = linphone_content_get_size(body);
  return buffer ? std::string(reinterpret_cast<const char*>(buffer), size) : std::string();
}

// The caller owns the returned reference and has to drop it with linphone_content_unref once the
// content has been handed to the stack.
LinphoneContent* makeContent(const std::string& type, const std::string& subtype, const std::string& text) {
  LinphoneContent* content = linphone_core_create_content(nullptr);
  linphone_content_set_type(content, type.c_str());
  linphone_content_set_subtype(content, subtype.c_str());
  linphone_content_set_buffer(content, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return content;
}

// "type/subtype;params" of a request's "contentType".
std::pair<std::string, std::string> splitContentType(const std::string& contentType) {
  // Without a ';' find returns npos and substr keeps the whole string.
  // "application/pidf+xml;charset=utf-8" becomes {"application", "pidf+xml"}; a value without a
  // slash becomes the type, with an empty subtype.
  const std::string plain = contentType.substr(0, contentType.find(';'));
  const auto slash = plain.find('/');
  if (slash == std::string::npos) return {plain, ""};
  return {plain.substr(0, slash), plain.substr(slash + 1)};
}

// Both optionals stay empty because the message is a request and has no status code or phrase. The
// lookup holds the bare event pointer, so it must not be used after the event is gone.
Json eventMessage(LinphoneEvent* event, const std::string& method, const std::string& body) {
  HeaderLookup lookup = [event](const char* name) { return linphone_event_get_custom_header(event, name); };
  return buildSipMessage(method, std::nullopt, std::nullopt, lookup, body);
}

// Header names match in any case and the first match wins. The value is cut out of the printed
// line: "Event: presence" gives "presence". A missing header, a line without ": " or a null
// message all give an empty string.
std::string headerOf(const Json& message, const std::string& name) {
  if (!message.is_object()) return {};
  for (const Json& h : message.value("headers", Json::array())) {
    if (strcasecmp(h.value("name", "").c_str(), name.c_str()) == 0) {
      const std::string printed = h.value("printed", "");
      const auto colon = printed.find(": ");
      return colon == std::string::npos ? std::string() : printed.substr(colon + 2);
    }
  }
  return {};
}

// The "reason" parameter of a "Subscription-State" value.
Json terminationReason(const std::string& state) {
  // "terminated;reason=timeout;retry-after=5" has "reason=" at 11, so the rest starts at 18 and is
  // cut at the next ';' to "timeout". Without the parameter the result is null, not an empty
  // string.
  const auto at = state.find("reason=");
  if (at == std::string::npos) return nullptr;
  const std::string rest = state.substr(at + 7);
  return rest.substr(0, rest.find(';'));
}

}  // namespace

// Callbacks from the stack carry only the event, so the match is on the pointer, not the
// identifier. The returned pointer leads into the map and is good only until that entry is erased.
Engine::Subscription* Engine::findSubscription(LinphoneEvent* event) {
  for (auto& [identifier, s] : subscriptions_) {
    if (s.event == event) return &s;
  }
  return nullptr;
}

void Engine::releaseSubscription(Subscription& s) {
  // A cleared pointer marks a subscription whose reference is already given up, so a second call
  // does nothing.
  if (s.event == nullptr) return;
  const LinphoneSubscriptionState state = linphone_event_get_subscription_state(s.event);
  if (state != LinphoneSubscriptionTerminated && state != LinphoneSubscriptionError &&
      state != LinphoneSubscriptionNone) {
    // The event is ended while the reference is still held and s.event still set, so a state
    // callback fired from here can find the subscription if it is in the map. Unref and clearing
    // must come after.
    linphone_event_terminate(s.event);
  }
  linphone_event_unref(s.event);
  s.event = nullptr;
}

void Engine::emitSubscriptionState(Subscription& s, const std::string& stateName, const Json& cause,
                                   const Json& message) {
  // The name is stored before the event goes out. The callbacks compare against it to decide
  // whether a state is new, so every state change has to pass through here.
  s.stateName = stateName;
  emit({{"what", "onStateChanged"}, {"identifier", s.identifier}, {"state", stateNumber(stateName)},
        {"stateName", stateName}, {"cause", cause}, {"message", message}});
}

void Engine::doSubscribe(const Json& r) {
  const std::string identifier = r.value("identifier", std::string());
  const std::string target = r.value("target", std::string());
  const std::string type = r.value("type", std::string());
  const int expires = r.value("expires", 2700);
  auto result = [&](int status) {
    emit({{"what", "subscribe"}, {"identifier", identifier}, {"status", status}});
  };
  Account* account = findAccount(r);
  // An expiry of 0 is let through; only negative values are refused. Nothing has been allocated or
  // replaced yet, so an early return leaves a subscription under the same identifier untouched.
  if (account == nullptr || identifier.empty() || type.empty() || expires < 0) {
    result(kInvalidArgument);
    return;
  }
  LinphoneAddress* to = parsedAddress(target);
  if (to == nullptr) {
    result(kInvalidUri);
    return;
  }
  // A subscription under the same identifier is replaced. It leaves the map
  // before it is ended: its end is not the new one's (the identifier names
  // the new one now).
  if (auto old = subscriptions_.find(identifier); old != subscriptions_.end()) {
    // The copy takes the event pointer along, since erasing destroys the entry. The reference is
    // then released once, through the copy.
    Subscription replaced = old->second;
    subscriptions_.erase(old);
    releaseSubscription(replaced);
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  LinphoneProxyConfig* proxy = proxyOf(core_, account->account);
  LinphoneEvent* event = linphone_core_create_subscribe_2(core_, to, proxy, type.c_str(), expires);
#pragma GCC diagnostic pop
  // Released before the null check, so the failing path does not leak the address.
  linphone_address_unref(to);
  if (event == nullptr) {
    result(kInvalidArgument);
    return;
  }
  LinphoneContent* body = nullptr;
  const std::string text = r.value("body", std::string());
  if (!text.empty()) {
    const auto [major, minor] = splitContentType(r.value("contentType", std::string("application/resource-lists+xml")));
    body = makeContent(major, minor, text);
    // Only the subtype is compared, and the default content type meets it. The headers have to be
    // on the event before the SUBSCRIBE is sent.
    if (minor == "resource-lists+xml") {
      // A list subscription (RFC 5367): the server expands the list.
      linphone_event_add_custom_header(event, "Require", "recipient-list-subscribe");
      linphone_event_add_custom_header(event, "Supported", "eventlist");
    }
  }
  Subscription s;
  s.identifier = identifier;
  s.type = type;
  s.accId = account->id;
  s.event = event;  // the reference of create_subscribe
  // The entry must be in the map before sending: a state callback raised during the send looks the
  // event up there, and would be ignored if it found nothing.
  subscriptions_[identifier] = s;
  const int status = linphone_event_send_subscribe(event, body);
  // This drops the reference taken in makeContent, whether or not the send succeeded.
  if (body) linphone_content_unref(body);
  result(status == 0 ? kOk : kInvalidArgument);
}

void Engine::doResubscribe(const Json& r) {
  const std::string identifier = r.value("identifier", std::string());
  auto it = subscriptions_.find(identifier);
  int status = kInvalidArgument;
  // An unknown identifier leaves the status at kInvalidArgument, and the result is still emitted
  // below.
  if (it != subscriptions_.end() && it->second.event != nullptr) {
    LinphoneContent* body = nullptr;
    const std::string text = r.value("body", std::string());
    if (!text.empty()) {
      // Type and subtype arrive as two fields here, not as the single "contentType" that
      // doSubscribe splits. Without a body the refresh is sent with a null content.
      body = makeContent(r.value("type", std::string("application")),
                         r.value("subtype", std::string("resource-lists+xml")), text);
    }
    status = linphone_event_update_subscribe(it->second.event, body) == 0 ? kOk : kInvalidArgument;
    if (body) linphone_content_unref(body);
  }
  emit({{"what", "resubscribe"}, {"identifier", identifier}, {"status", status}});
}

void Engine::doUnsubscribe(const Json& r) {
  const std::string identifier = r.value("identifier", std::string());
  auto it = subscriptions_.find(identifier);
  const bool known = it != subscriptions_.end() && it->second.event != nullptr;
  // The result goes first: terminating reports "TERMINATED" at once.
  emit({{"what", "unsubscribe"}, {"identifier", identifier}, {"status", known ? kOk : kInvalidArgument}});
  // The entry stays in the map, so that the closing state can still be matched to its identifier;
  // doRemoveSubscription is what erases it.
  if (known) linphone_event_terminate(it->second.event);  // SUBSCRIBE with Expires 0
}

void Engine::doRemoveSubscription(const Json& r) {
  auto it = subscriptions_.find(r.value("identifier", std::string()));
  // An unknown identifier is passed over silently; this request has no result event.
  if (it == subscriptions_.end()) return;
  // Released before erasing, so a subscription still running can report its "TERMINATED" from
  // within this call. Erasing first would leave the callback nothing to find.
  releaseSubscription(it->second);
  subscriptions_.erase(it);
}

void Engine::onSubscriptionState(LinphoneCore*, LinphoneEvent* event, LinphoneSubscriptionState state) {
  Engine& self = instance();
  Subscription* s = self.findSubscription(event);
  // An event that was replaced in doSubscribe is no longer in the map, so its end stops here and
  // is not reported under the new identifier.
  if (s == nullptr) return;
  switch (state) {
    case LinphoneSubscriptionOutgoingProgress:
      // Only the first progress counts. A refresh may pass through the same state again, when
      // stateName is already set.
      if (s->stateName.empty()) self.emitSubscriptionState(*s, "SENT", nullptr, nullptr);
      break;
    case LinphoneSubscriptionPending:
    case LinphoneSubscriptionActive:
      // Both states mean only that the SUBSCRIBE was answered; "PENDING" and "ACTIVE" are reported
      // from the NOTIFY in onNotifyReceived. If a NOTIFY came first, stateName has moved on from
      // "SENT" and nothing is emitted.
      if (s->stateName == "SENT") {
        // The answer is rebuilt from the state rather than read from the wire: pending gives 202
        // "Accepted", active gives 200 "OK", without headers or body.
        const int code = state == LinphoneSubscriptionPending ? 202 : 200;
        self.emitSubscriptionState(
            *s, "ACCEPTED", nullptr,
            buildSipMessage("SUBSCRIBE", code, code == 202 ? "Accepted" : "OK", nullptr, ""));
      }
      break;
    case LinphoneSubscriptionExpiring:
      self.emit({{"what", "onRefreshNeeded"}, {"identifier", s->identifier}});
      break;
    case LinphoneSubscriptionTerminated:
    case LinphoneSubscriptionError: {
      // An error can be followed by a plain termination; the first one reported keeps its cause
      // and the second is dropped.
      if (s->stateName == "TERMINATED") break;
      Json cause = nullptr;
      Json message = nullptr;
      const LinphoneErrorInfo* info = linphone_event_get_error_info(event);
      const int code = info ? linphone_error_info_get_protocol_code(info) : 0;
      // A final refusal from the server: 489 "Bad Event" gives the phrase as cause and a rebuilt
      // answer as message. An error with a lower code, or with no error info (code 0), falls to
      // the "timeout" branch.
      if (state == LinphoneSubscriptionError && code >= 300) {
        const char* phrase = linphone_error_info_get_phrase(info);
        cause = phrase ? phrase : "";
        std::string retryAfter;
        if (linphone_error_info_get_retry_after(info) > 0) {
          retryAfter = std::to_string(linphone_error_info_get_retry_after(info));
        }
        // A positive Retry-After from the error info takes precedence over the event's own header:
        // 30 is served as "30". The lookup returns a pointer into retryAfter, so that string has
        // to outlive the buildSipMessage call.
        HeaderLookup lookup = [event, &retryAfter](const char* name) -> const char* {
          if (strcasecmp(name, "Retry-After") == 0 && !retryAfter.empty()) return retryAfter.c_str();
          return linphone_event_get_custom_header(event, name);
        };
        message = buildSipMessage("SUBSCRIBE", code, phrase ? std::optional<std::string>(phrase) : std::nullopt,
                                  lookup, "");
      } else if (state == LinphoneSubscriptionError) {
        cause = "timeout";  // no answer at all
      } else if (s->gotNotify) {
        message = s->lastNotify;
        cause = terminationReason(headerOf(message, "Subscription-State"));
      }
      self.emitSubscriptionState(*s, "TERMINATED", cause, message);
      break;
    }
    default:
      break;
  }
}

void Engine::onNotifyReceived(LinphoneCore*, LinphoneEvent* event, const char*, const LinphoneContent* body) {
  Engine& self = instance();
  const std::string text = contentText(body);
  Subscription* s = self.findSubscription(event);
  // A NOTIFY whose event belongs to no entry in the map is reported as unsolicited.
  if (s == nullptr) {
    self.emit(self.unsolicitedNotifyEvent(event, text));
    return;
  }
  Json message = eventMessage(event, "NOTIFY", text);
  // Kept for onSubscriptionState, which takes the cause and message of "TERMINATED" from the
  // latest NOTIFY.
  s->gotNotify = true;
  s->lastNotify = message;
  // The body travels whole, whatever its size: an event that does not fit
  // the worker's buffer tells it the size it needs.
  self.emit({{"what", "onNotify"}, {"identifier", s->identifier}, {"message", message}});
  const std::string state = headerOf(message, "Subscription-State");
  if (s->stateName == "SENT") {
    // The NOTIFY overtook the answer to the SUBSCRIBE.
    self.emitSubscriptionState(*s, "ACCEPTED", nullptr, nullptr);
  }
  // Only the start is compared, because parameters may follow, as in "active;expires=3600". A
  // first NOTIFY with "pending" after "SENT" yields onNotify, "ACCEPTED", "PENDING"; a later
  // repeat yields onNotify alone. A "terminated" value is left to onSubscriptionState.
  if (state.rfind("active", 0) == 0 && s->stateName != "ACTIVE") {
    self.emitSubscriptionState(*s, "ACTIVE", nullptr, message);
  } else if (state.rfind("pending", 0) == 0 && s->stateName != "PENDING") {
    self.emitSubscriptionState(*s, "PENDING", nullptr, message);
  }
}

Json Engine::unsolicitedNotifyEvent(LinphoneEvent* event, const std::string& body) {
  Json message = eventMessage(event, "NOTIFY", body);
  // The real source, as the request screen wrote it; the Via is the
  // sender's own text.
  const char* stamp = linphone_event_get_custom_header(event, kSourceHeader);
  // A missing or unreadable stamp gives a default PacketSource, and both the address and the
  // fromRegistrar flag below are derived from it.
  const PacketSource source = stamp ? parsePacketSource(stamp).value_or(PacketSource{}) : PacketSource{};
  // The id is that of the core's default account, not one worked out from the request. It stays -1
  // when there is no default or it is not among the engine's accounts.
  int accId = -1;
  if (LinphoneAccount* account = linphone_core_get_default_account(core_)) {
    if (Account* a = findAccount(account)) accId = a->id;
  }
  return {{"what", "onUnsolicitedNotify"}, {"accId", accId}, {"message", message},
          {"sourceAddress", source.hostPort()}, {"fromRegistrar", fromRegistrar(source)}};
}

void Engine::doUnsolicitedNotify(const Json& r) {
  auto report = [this](int code, const std::string& text, const Json& sent, const Json& answer) {
    emit({{"what", "onUnsolicitedNotifyResponse"}, {"statusCode", code}, {"statusText", text},
          {"originalNotify", sent}, {"message", answer}});
  };
  Account* account = findAccount(r);
  if (account == nullptr) {
    report(kInvalidArgument, "no such account", nullptr, nullptr);
    return;
  }
  // liblinphone's NOTIFY outside a dialog dropped every custom header (a
  // resume NOTIFY went without its X-Resume) and never reported its answer:
  // it goes out on belle-sip's layer like a MESSAGE.
  OutOfDialogRequest request = ownRequest(*account, "NOTIFY", r.value("target", std::string()));
  // A NOTIFY names where its sender takes requests: the registered
  // contact's URI (its header parameters belong to the registration).
  if (const LinphoneAddress* contact = linphone_account_get_contact_address(account->account)) {
    // The string belongs to the caller: it is copied into the request and then freed. Without a
    // contact address the request keeps what ownRequest gave it.
    if (char* uri = linphone_address_as_string_uri_only(contact)) {
      request.contact = uri;
      bctbx_free(uri);
    }
  }
  std::string eventName = "resume";
  // No subscription stands behind it.
  std::string subscriptionState = "terminated";
  const Json headers = r.value("headers", Json::object());
  std::vector<std::pair<std::string, std::string>> custom;
  if (headers.is_object()) {
    for (const auto& [name, value] : headers.items()) {
      // These two are taken out of the custom list in any spelling, so that a given value replaces
      // the default instead of being sent as a second header.
      if (strcasecmp(name.c_str(), "Event") == 0) {
        eventName = joinedHeaderValue(value);
      } else if (strcasecmp(name.c_str(), "Subscription-State") == 0) {
        subscriptionState = joinedHeaderValue(value);
      } else {
        custom.emplace_back(name, joinedHeaderValue(value));
      }
    }
  }
  // The assignment discards any headers already in the request, so custom ones are appended only
  // afterwards. With no "headers" object the NOTIFY carries just "resume" and "terminated".
  request.headers = {{"Event", eventName}, {"Subscription-State", subscriptionState}};
  request.headers.insert(request.headers.end(), custom.begin(), custom.end());
  // The answer comes through a callback that may run after this function has returned, so report
  // is captured by value. A request or response that is absent is passed on as null.
  sendOutOfDialog(request, [report](const OutOfDialogResult& answer) {
    report(answer.code, answer.reason, answer.request ? sentRequestMessage(answer.request) : Json(nullptr),
           answer.response ? answerMessage(answer.response) : Json(nullptr));
  });
}

void Engine::doIpChange(const Json& r) {
  (void)r;  // listeners are always rebuilt: liblinphone has no other way
  // The id is added only together with the field name it goes under; otherwise the event holds
  // just op and status.
  auto progress = [this](int op, std::optional<int> id = std::nullopt, const char* key = nullptr) {
    Json e = {{"what", "onIpChangeProgress"}, {"op", op}, {"status", 0}};
    if (id && key) e[key] = *id;
    emit(e);
  };
  // The flag spans both network switches and the progress up to op 6, and is cleared before op 7
  // is emitted.
  ipChanging_ = true;
  // Transports down and up again: the stack binds anew, drops what hung on
  // the old address, registers again and repairs the calls.
  linphone_core_set_network_reachable(core_, FALSE);
  progress(1);
  linphone_core_set_network_reachable(core_, TRUE);
  progress(2);
  // Each account gets 3 and then 4 before the next account starts. Two accounts and one call give
  // the sequence 1, 2, 3, 4, 3, 4, 6, 7.
  for (const auto& [id, a] : accounts_) {
    progress(3, id, "accId");
    progress(4, id, "accId");
  }
  for (const auto& [id, c] : calls_) progress(6, id, "callId");
  ipChanging_ = false;
  progress(7);
  linphone_core_refresh_registers(core_);
}

}  // namespace pjw
