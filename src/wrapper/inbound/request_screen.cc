#include "request_screen.h"

#include <belle-sip/belle-sip.h>

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <optional>
#include <mutex>
#include <string_view>
#include <vector>

#include "datagram_filter.h"
#include "early_ack.h"
#include "redirects/redirected_calls.h"
#include "out_of_dialog.h"
#include "provisional_answers.h"
#include "register_outcome.h"
#include "received_headers.h"
#include "refer_progress.h"
#include "refusal_stand_in.h"
#include "sip_text.h"
#include "stream_gate.h"

namespace pjw {
namespace {

// The engine's screen; set and read on the engine thread.
RequestScreen screen;

// One listener liblinphone made: its own callbacks and context, and the
// provider it listens on. Our callbacks get this as their context.
struct Hooked {
  belle_sip_listener_callbacks_t original{};
  void* context = nullptr;
  belle_sip_listener_t* listener = nullptr;
  belle_sip_provider_t* provider = nullptr;
};

std::mutex hookedMutex;  // guards `listeners` and `provider` (made and dropped with a core)
std::map<belle_sip_listener_t*, Hooked*> listeners;
belle_sip_provider_t* provider = nullptr;  // the one liblinphone's listeners were last put on

// REGISTER refreshers and the listener liblinphone gave each.
std::map<belle_sip_refresher_t*, belle_sip_refresher_listener_t> registerRefreshers;

template <typename Event, void (*belle_sip_listener_callbacks_t::*Member)(void*, Event)>
void forward(void* entry, Event event) {
  auto* hooked = static_cast<Hooked*>(entry);
  (hooked->original.*Member)(hooked->context, event);
}

// The events of the engine's own requests (out_of_dialog.h) are not
// liblinphone's: its listener takes every transaction's application data for
// an operation of its own.
void forwardResponse(void* entry, const belle_sip_response_event_t* event) {
  const belle_sip_client_transaction_t* transaction = belle_sip_response_event_get_client_transaction(event);
  if (transaction != nullptr && isOutOfDialogTransaction(BELLE_SIP_TRANSACTION(transaction))) return;
  const EarlyAck ack(event);
  const belle_sip_response_t* response = belle_sip_response_event_get_response(event);
  rememberReceived(BELLE_SIP_MESSAGE(response));
  noteProvisionalAnswer(response);
  forward<const belle_sip_response_event_t*, &belle_sip_listener_callbacks_t::process_response_event>(entry, event);
}

void forwardTimeout(void* entry, const belle_sip_timeout_event_t* event) {
  const belle_sip_client_transaction_t* transaction = belle_sip_timeout_event_get_client_transaction(event);
  if (transaction != nullptr && isOutOfDialogTransaction(BELLE_SIP_TRANSACTION(transaction))) return;
  forward<const belle_sip_timeout_event_t*, &belle_sip_listener_callbacks_t::process_timeout>(entry, event);
}

void forwardTerminated(void* entry, const belle_sip_transaction_terminated_event_t* event) {
  const belle_sip_client_transaction_t* transaction = belle_sip_transaction_terminated_event_get_client_transaction(event);
  if (transaction != nullptr && isOutOfDialogTransaction(BELLE_SIP_TRANSACTION(transaction))) return;
  forward<const belle_sip_transaction_terminated_event_t*, &belle_sip_listener_callbacks_t::process_transaction_terminated>(
      entry, event);
}

void forwardIoError(void* entry, const belle_sip_io_error_event_t* event) {
  belle_sip_object_t* source = belle_sip_io_error_event_get_source(event);
  // liblinphone reads the operation of a failed request without a look at
  // whether there is one: the BYE it sends on a forked call's second dialog
  // has none, and its connection's end ended the program (SIGSEGV).
  if (source != nullptr && BELLE_SIP_OBJECT_IS_INSTANCE_OF(source, belle_sip_client_transaction_t) &&
      (isOutOfDialogTransaction(BELLE_SIP_TRANSACTION(source)) ||
       belle_sip_transaction_get_application_data(BELLE_SIP_TRANSACTION(source)) == nullptr)) {
    return;
  }
  forward<const belle_sip_io_error_event_t*, &belle_sip_listener_callbacks_t::process_io_error>(entry, event);
}

// liblinphone makes a text of each field of a challenge: one without a
// realm (a WWW-Authenticate of another scheme, or without its realm) threw
// on a null and ended the program. Such a challenge gets no credentials,
// and its request fails with it.
void forwardAuthRequested(void* entry, belle_sip_auth_event_t* event) {
  if (belle_sip_auth_event_get_realm(event) == nullptr || belle_sip_auth_event_get_username(event) == nullptr ||
      belle_sip_auth_event_get_domain(event) == nullptr) {
    return;
  }
  forward<belle_sip_auth_event_t*, &belle_sip_listener_callbacks_t::process_auth_requested>(entry, event);
}

void forwardDestroyed(void* entry) {
  auto* hooked = static_cast<Hooked*>(entry);
  if (hooked->original.listener_destroyed) hooked->original.listener_destroyed(hooked->context);
  {
    std::lock_guard lock(hookedMutex);
    listeners.erase(hooked->listener);
    if (hooked->provider == provider) provider = nullptr;
  }
  delete hooked;
}

void refuse(belle_sip_provider_t* provider, belle_sip_request_t* request, const Refusal& refusal) {
  // An ACK or CANCEL is never answered (the engine leaves them out before
  // this): belle-sip makes no server transaction for an ACK, and an answer
  // sent on the null it gives back ended the process.
  const char* method = belle_sip_request_get_method(request);
  if (provider == nullptr || method == nullptr || std::strcmp(method, "ACK") == 0 || std::strcmp(method, "CANCEL") == 0) {
    return;
  }
  // A server transaction answers retransmissions (and absorbs the ACK of a
  // refused INVITE) without the request coming back here.
  belle_sip_server_transaction_t* transaction = belle_sip_provider_create_server_transaction(provider, request);
  if (transaction == nullptr) return;
  belle_sip_response_t* response = belle_sip_response_create_from_request(request, refusal.status);
  for (const auto& [name, value] : refusal.headers) {
    belle_sip_message_add_header(BELLE_SIP_MESSAGE(response), belle_sip_header_create(name.c_str(), value.c_str()));
  }
  belle_sip_server_transaction_send_response(transaction, response);
}

// The answers to the request go to where it really came from, never to a
// "received" or "rport" its sender wrote into its own Via: "received" is
// the source address where the sent-by host is another (RFC 3261, 18.2.1),
// "rport", where the Via asks for it, the source port (RFC 3581). Nor by
// another transport than the one it came on: belle-sip answers by the
// Via's word, and a datagram naming TCP made it open a connection to the
// sender for each (a connection named UDP or TLS lost its answer).
void correctTopVia(belle_sip_message_t* message, const PacketSource& source) {
  auto* via = belle_sip_message_get_header_by_type(message, belle_sip_header_via_t);
  if (via == nullptr || !source.known()) return;
  const bool datagram = source.kind == PacketSource::Kind::datagram;
  belle_sip_header_via_set_transport(via, datagram ? "UDP" : lastPacketCameOverTls() ? "TLS" : "TCP");
  belle_sip_parameters_t* parameters = BELLE_SIP_PARAMETERS(via);
  // Over a stream the answers go back on the connection the request came
  // on (RFC 3261, 18.2.2): the source's port, whatever port the Via names.
  const bool rport = source.kind == PacketSource::Kind::stream ||
                     belle_sip_parameters_has_parameter(parameters, "rport") != 0;
  // belle-sip keeps "received" apart from the other parameters.
  belle_sip_header_via_set_received(via, nullptr);
  belle_sip_parameters_remove_parameter(parameters, "rport");
  const char* host = belle_sip_header_via_get_host(via);
  std::string_view sentBy = host != nullptr ? host : "";
  if (sentBy.size() >= 2 && sentBy.front() == '[' && sentBy.back() == ']') sentBy = sentBy.substr(1, sentBy.size() - 2);
  if (rport || sentBy != source.address) belle_sip_header_via_set_received(via, source.address.c_str());
  if (rport) belle_sip_header_via_set_rport(via, source.port);
}

// The value of a header as printed ("Name: value" less its name).
std::string printedValue(const belle_sip_header_t* header) {
  char* printed = belle_sip_object_to_string(const_cast<belle_sip_header_t*>(header));
  std::string text = printed != nullptr ? printed : "";
  belle_sip_free(printed);
  const std::size_t colon = text.find(':');
  return colon == std::string::npos ? std::string() : std::string(trimmedBlanks(std::string_view(text).substr(colon + 1)));
}

// The option tags of every Require header.
std::vector<std::string> requiredTags(belle_sip_message_t* message) {
  std::vector<std::string> tags;
  belle_sip_list_t* headers = belle_sip_message_get_all_headers(message);
  for (belle_sip_list_t* it = headers; it != nullptr; it = it->next) {
    auto* header = static_cast<belle_sip_header_t*>(it->data);
    const char* name = belle_sip_header_get_name(header);
    if (name == nullptr || strcasecmp(name, "Require") != 0) continue;
    forEachListItem(printedValue(header), [&tags](std::string_view tag) {
      if (!tag.empty()) tags.emplace_back(tag);
    });
  }
  belle_sip_list_free(headers);
  return tags;
}

// The answer a stand-in asks for (refusal_stand_in.h): 400 unless it names
// another refusal.
int refusalStatusOf(belle_sip_message_t* message) {
  belle_sip_header_t* header = belle_sip_message_get_header(message, kRefusedStatusHeader);
  const char* value = header != nullptr ? belle_sip_header_get_unparsed_value(header) : nullptr;
  const std::optional<std::size_t> status = value != nullptr ? decimalNumber(trimmedBlanks(value), 699) : std::nullopt;
  return status && *status >= 400 ? static_cast<int>(*status) : kBadRequest;
}

// A sender may write the source header itself, in any case of its name.
void removeWrittenSources(belle_sip_message_t* message) {
  belle_sip_list_t* headers = belle_sip_message_get_all_headers(message);
  for (belle_sip_list_t* it = headers; it != nullptr; it = it->next) {
    auto* header = static_cast<belle_sip_header_t*>(it->data);
    const char* name = belle_sip_header_get_name(header);
    if (name != nullptr && strcasecmp(name, kSourceHeader) == 0) belle_sip_message_remove_header_from_ptr(message, header);
  }
  belle_sip_list_free(headers);
}

// Lines of the body that start with "m=": the media of an SDP offer.
std::size_t mediaLinesOf(belle_sip_message_t* message) {
  const char* body = belle_sip_message_get_body(message);
  if (body == nullptr) return 0;
  const std::string_view text(body, belle_sip_message_get_body_size(message));
  std::size_t count = text.substr(0, 2) == "m=" ? 1 : 0;
  for (std::size_t at = text.find("\nm="); at != std::string_view::npos; at = text.find("\nm=", at + 1)) ++count;
  return count;
}

void screenedRequest(void* entry, const belle_sip_request_event_t* event) {
  auto* hooked = static_cast<Hooked*>(entry);
  belle_sip_request_t* request = belle_sip_request_event_get_request(event);
  ReceivedRequest received;
  received.source = lastPacketSource();
  received.inDialog = belle_sip_request_event_get_dialog(event) != nullptr;
  const char* method = belle_sip_request_get_method(request);
  received.method = method ? method : "";
  auto* message = BELLE_SIP_MESSAGE(request);
  if (auto* event = belle_sip_message_get_header_by_type(message, belle_sip_header_event_t)) {
    const char* package = belle_sip_header_event_get_package_name(event);
    // A package name is compared ignoring case, as liblinphone does.
    received.event = package ? package : "";
    for (char& c : received.event) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (auto* callId = belle_sip_message_get_header_by_type(message, belle_sip_header_call_id_t)) {
    const char* id = belle_sip_header_call_id_get_call_id(callId);
    received.callId = id ? id : "";
  }
  received.mediaLines = mediaLinesOf(message);
  received.required = requiredTags(message);
  if (belle_sip_header_t* refused = belle_sip_message_get_header(message, kRefusedHeader)) {
    const char* why = belle_sip_header_get_unparsed_value(refused);
    received.refusal = why != nullptr && *why != '\0' ? why : "beyond the limits";
    received.refusalStatus = refusalStatusOf(message);
  }
  correctTopVia(message, received.source);
  removeWrittenSources(message);
  if (received.source.known()) {
    belle_sip_message_add_header(message, belle_sip_header_create(kSourceHeader, received.source.text().c_str()));
  }
  rememberReceived(message);
  received.parsed = request;
  const Refusal refusal = screen.admit ? screen.admit(received) : Refusal{};
  if (refusal.leftOut) return;
  if (refusal.status >= 200 && refusal.status <= 699) {
    refuse(hooked->provider, request, refusal);
    return;
  }
  // A refer NOTIFY's own progress code, read when liblinphone reports the transfer.
  const ReferNotifyScope referProgress(request);
  if (hooked->original.process_request_event) hooked->original.process_request_event(hooked->context, event);
}

belle_sip_listener_t* screenedListener(const belle_sip_listener_callbacks_t* callbacks, void* context) {
  if (callbacks == nullptr) return belle_sip_listener_create_from_callbacks(callbacks, context);
  auto* hooked = new Hooked;
  hooked->original = *callbacks;
  hooked->context = context;
  // belle-sip copies the table; each entry passes on to liblinphone's own.
  belle_sip_listener_callbacks_t ours{};
  using Table = belle_sip_listener_callbacks_t;
  if (callbacks->process_dialog_terminated)
    ours.process_dialog_terminated =
        &forward<const belle_sip_dialog_terminated_event_t*, &Table::process_dialog_terminated>;
  if (callbacks->process_io_error) ours.process_io_error = &forwardIoError;
  ours.process_request_event = &screenedRequest;
  if (callbacks->process_response_event) ours.process_response_event = &forwardResponse;
  if (callbacks->process_timeout) ours.process_timeout = &forwardTimeout;
  if (callbacks->process_transaction_terminated) ours.process_transaction_terminated = &forwardTerminated;
  if (callbacks->process_auth_requested)
    ours.process_auth_requested = &forwardAuthRequested;
  ours.listener_destroyed = &forwardDestroyed;
  hooked->listener = belle_sip_listener_create_from_callbacks(&ours, hooked);
  std::lock_guard lock(hookedMutex);
  listeners[hooked->listener] = hooked;
  return hooked->listener;
}

void learnProvider(belle_sip_provider_t* to, belle_sip_listener_t* listener) {
  {
    std::lock_guard lock(hookedMutex);
    if (auto it = listeners.find(listener); it != listeners.end()) {
      it->second->provider = to;
      provider = to;
    }
  }
  belle_sip_provider_add_sip_listener(to, listener);
}

void screenedRegisterAnswer(belle_sip_refresher_t* refresher, void* context, unsigned int status,
                            const char* reason, int willRetry) {
  // Read before liblinphone's listener can send anything or read again.
  const PacketSource source = lastPacketSource();
  if (status >= 200 && status < 300 && source.known() && screen.registered) screen.registered(source);
  bool answered = false;
  if (const belle_sip_client_transaction_t* transaction = belle_sip_refresher_get_transaction(refresher)) {
    if (const belle_sip_response_t* answer = belle_sip_transaction_get_response(BELLE_SIP_TRANSACTION(transaction))) {
      rememberReceived(BELLE_SIP_MESSAGE(answer));
      answered = belle_sip_response_get_status_code(answer) == static_cast<int>(status);
    }
  }
  // liblinphone words a timeout like a failed connection; the engine reads
  // belle-sip's own word while liblinphone reports the state.
  RegisterOutcome said{refresher, static_cast<int>(status), reason ? reason : "", answered, false};
  if (const belle_sip_client_transaction_t* transaction = belle_sip_refresher_get_transaction(refresher)) {
    const belle_sip_transaction_state_t state = belle_sip_transaction_get_state(BELLE_SIP_TRANSACTION(transaction));
    said.awaitingAnswer = state == BELLE_SIP_TRANSACTION_TRYING || state == BELLE_SIP_TRANSACTION_PROCEEDING ||
                          state == BELLE_SIP_TRANSACTION_CALLING;
  }
  // A stopped refresher retries nothing; the engine reports the failure
  // (liblinphone would wait in progress).
  const bool closedAfterRegistration = status == 503 && !answered && takeCloseAfterRegistration(kQuickDrop);
  const RefresherFate fate =
      stopRefresherThatKeepsDropping(refresher, static_cast<int>(status), answered, closedAfterRegistration);
  said.refresherStopped = fate == RefresherFate::stoppedDropping;
  said.refresherEnded = fate != RefresherFate::kept || endedByIntervalTooBriefGuard(refresher);
  if (fate != RefresherFate::kept) willRetry = 0;
  RegisterOutcomeScope outcome(std::move(said));
  auto it = registerRefreshers.find(refresher);
  if (it != registerRefreshers.end() && it->second) it->second(refresher, context, status, reason, willRetry);
}

bool refreshesRegister(const belle_sip_refresher_t* refresher) {
  const belle_sip_client_transaction_t* transaction = belle_sip_refresher_get_transaction(refresher);
  if (transaction == nullptr) return false;
  const belle_sip_request_t* request = belle_sip_transaction_get_request(BELLE_SIP_TRANSACTION(transaction));
  const char* method = request ? belle_sip_request_get_method(request) : nullptr;
  return method != nullptr && std::strcmp(method, "REGISTER") == 0;
}

void watchRefresher(belle_sip_refresher_t* refresher, belle_sip_refresher_listener_t listener, void* context) {
  if (listener == nullptr || !refreshesRegister(refresher)) {
    registerRefreshers.erase(refresher);
    setRefresherListener(refresher, listener, context);
    return;
  }
  registerRefreshers[refresher] = listener;
  setRefresherListener(refresher, &screenedRegisterAnswer, context);
}

}  // namespace

belle_sip_provider_t* stackProvider() {
  std::lock_guard lock(hookedMutex);
  return provider;
}

bool installRequestScreen(RequestScreen next, std::string* missing) {
  static std::mutex mutex;
  static bool installed = false;
  std::lock_guard lock(mutex);
  screen = std::move(next);
  if (!installed) {
    installed = redirectGroup(RedirectGroup::requestScreen,
                              {{"belle_sip_listener_create_from_callbacks", reinterpret_cast<void*>(&screenedListener)},
                               {"belle_sip_provider_add_sip_listener", reinterpret_cast<void*>(&learnProvider)},
                               {"belle_sip_refresher_set_listener", reinterpret_cast<void*>(&watchRefresher)}},
                              missing);
    // The answers pass here first: the ACK of a 2xx can go out at once.
    installEarlyAck();
  }
  return installed;
}

}  // namespace pjw
