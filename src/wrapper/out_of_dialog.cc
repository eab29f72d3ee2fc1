#include "out_of_dialog.h"

#include <algorithm>
#include <map>
#include <string_view>

#include "inbound/datagram_filter.h"
#include "inbound/request_screen.h"

namespace pjw {
namespace {

constexpr int kMaxForwards = 70;
// A challenge answered this often and still refused is the answer.
constexpr int kAuthAttempts = 2;

// The application data of our transactions (liblinphone keeps its own
// operation there, which its listeners read).
char ownMarker;

struct Pending {
  OutOfDialogDone done;
  int authAttempts = 0;
};

// Engine thread only.
std::map<belle_sip_client_transaction_t*, Pending> pending;
belle_sip_provider_t* attachedTo = nullptr;
belle_sip_listener_t* listener = nullptr;

void finish(belle_sip_client_transaction_t* transaction, int code, const std::string& reason,
            const belle_sip_response_t* response) {
  auto it = pending.find(transaction);
  if (it == pending.end()) return;
  OutOfDialogDone done = std::move(it->second.done);
  pending.erase(it);
  if (done) done({code, reason, response, belle_sip_transaction_get_request(BELLE_SIP_TRANSACTION(transaction))});
}

bool own(const belle_sip_client_transaction_t* transaction) {
  return transaction != nullptr && isOutOfDialogTransaction(BELLE_SIP_TRANSACTION(transaction));
}

// Sends `request` on a new transaction of ours; false when it could not go.
bool start(belle_sip_provider_t* provider, belle_sip_request_t* request, Pending state) {
  belle_sip_client_transaction_t* transaction = belle_sip_provider_create_client_transaction(provider, request);
  if (transaction == nullptr) return false;
  belle_sip_transaction_set_application_data(BELLE_SIP_TRANSACTION(transaction), &ownMarker);
  pending[transaction] = std::move(state);
  // The next hop is the top Route (the registrar), else the target itself.
  if (belle_sip_client_transaction_send_request(transaction) != 0) {
    pending.erase(transaction);
    return false;
  }
  return true;
}

// A 401/407 is answered once more with the account's credentials, unless
// there are none for the challenge's realm.
bool answerChallenge(belle_sip_client_transaction_t* transaction) {
  auto it = pending.find(transaction);
  if (it == pending.end() || it->second.authAttempts >= kAuthAttempts || attachedTo == nullptr) return false;
  // belle-sip lists every challenge it met, answered or not.
  belle_sip_list_t* challenges = nullptr;
  belle_sip_request_t* next = belle_sip_client_transaction_create_authenticated_request(transaction, &challenges, nullptr);
  bool complete = next != nullptr && challenges != nullptr;
  for (belle_sip_list_t* entry = challenges; entry != nullptr; entry = entry->next) {
    const auto* challenge = static_cast<const belle_sip_auth_event_t*>(entry->data);
    if (belle_sip_auth_event_get_passwd(challenge) == nullptr && belle_sip_auth_event_get_ha1(challenge) == nullptr) {
      complete = false;
    }
  }
  belle_sip_list_free_with_data(challenges, reinterpret_cast<bctbx_list_free_func>(belle_sip_auth_event_destroy));
  if (!complete) {
    if (next != nullptr) {
      // Taken and let go: freed whether or not a pool holds it.
      belle_sip_object_ref(next);
      belle_sip_object_unref(next);
    }
    return false;
  }
  Pending state{std::move(it->second.done), it->second.authAttempts + 1};
  pending.erase(it);
  if (start(attachedTo, next, state)) return true;
  // Put back so that the refusal is reported.
  pending[transaction] = std::move(state);
  return false;
}

void onResponse(void*, const belle_sip_response_event_t* event) {
  belle_sip_client_transaction_t* transaction = belle_sip_response_event_get_client_transaction(event);
  if (!own(transaction)) return;
  const belle_sip_response_t* response = belle_sip_response_event_get_response(event);
  const int code = belle_sip_response_get_status_code(response);
  if (code < 200) return;
  if ((code == 401 || code == 407) && answerChallenge(transaction)) return;
  const char* phrase = belle_sip_response_get_reason_phrase(response);
  finish(transaction, code, phrase ? phrase : "", response);
}

void onTimeout(void*, const belle_sip_timeout_event_t* event) {
  belle_sip_client_transaction_t* transaction = belle_sip_timeout_event_get_client_transaction(event);
  if (own(transaction)) finish(transaction, 408, "Request Timeout", nullptr);
}

void onIoError(void*, const belle_sip_io_error_event_t* event) {
  belle_sip_object_t* source = belle_sip_io_error_event_get_source(event);
  if (source == nullptr || !BELLE_SIP_OBJECT_IS_INSTANCE_OF(source, belle_sip_client_transaction_t)) return;
  auto* transaction = BELLE_SIP_CLIENT_TRANSACTION(source);
  if (own(transaction)) finish(transaction, 503, "Service Unavailable", nullptr);
}

void onTerminated(void*, const belle_sip_transaction_terminated_event_t* event) {
  belle_sip_client_transaction_t* transaction = belle_sip_transaction_terminated_event_get_client_transaction(event);
  // Ended without a final answer (a closed connection).
  if (own(transaction)) finish(transaction, 503, "Service Unavailable", nullptr);
}

void detach() {
  if (listener == nullptr) return;
  if (attachedTo != nullptr) belle_sip_provider_remove_sip_listener(attachedTo, listener);
  belle_sip_object_unref(listener);
  listener = nullptr;
  attachedTo = nullptr;
}

// Our listener on the provider of the running core.
belle_sip_provider_t* provider() {
  belle_sip_provider_t* current = stackProvider();
  if (current != attachedTo) {
    detach();
    if (current == nullptr) return nullptr;
    belle_sip_listener_callbacks_t callbacks{};
    callbacks.process_response_event = &onResponse;
    callbacks.process_timeout = &onTimeout;
    callbacks.process_io_error = &onIoError;
    callbacks.process_transaction_terminated = &onTerminated;
    listener = belle_sip_listener_create_from_callbacks(&callbacks, nullptr);
    belle_sip_object_ref(listener);
    belle_sip_provider_add_sip_listener(current, listener);
    attachedTo = current;
  }
  return attachedTo;
}

// A header the request can carry as given: a value with a line break (or a
// NUL) would end the header there and start one of the sender's choosing.
bool acceptableHeader(const std::string& name, const std::string& value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), isSipTokenChar)) return false;
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

// A name-addr or a bare URI; null when it is neither.
belle_sip_header_address_t* parsedAddress(const std::string& text) {
  return text.empty() ? nullptr : belle_sip_header_address_parse(text.c_str());
}

belle_sip_request_t* buildRequest(belle_sip_provider_t* p, const OutOfDialogRequest& r) {
  belle_sip_header_address_t* target = parsedAddress(r.target);
  belle_sip_header_address_t* from = parsedAddress(r.from);
  if (target == nullptr || from == nullptr) return nullptr;
  belle_sip_uri_t* requestUri = belle_sip_header_address_get_uri(target);
  if (requestUri == nullptr || belle_sip_header_address_get_uri(from) == nullptr) return nullptr;
  belle_sip_request_t* request = belle_sip_request_create(
      BELLE_SIP_URI(belle_sip_object_clone(BELLE_SIP_OBJECT(requestUri))), r.method.c_str(),
      belle_sip_provider_create_call_id(p), belle_sip_header_cseq_create(20, r.method.c_str()),
      belle_sip_header_from_create(from, BELLE_SIP_RANDOM_TAG), belle_sip_header_to_create(target, nullptr),
      belle_sip_header_via_new(), kMaxForwards);
  auto* message = BELLE_SIP_MESSAGE(request);
  for (const std::string& route : r.routes) {
    belle_sip_header_address_t* hop = parsedAddress(route);
    if (hop == nullptr || belle_sip_header_address_get_uri(hop) == nullptr) continue;
    belle_sip_uri_set_lr_param(belle_sip_header_address_get_uri(hop), 1);
    belle_sip_message_add_header(message, BELLE_SIP_HEADER(belle_sip_header_route_create(hop)));
  }
  if (!r.userAgent.empty()) {
    belle_sip_message_add_header(message, belle_sip_header_create("User-Agent", r.userAgent.c_str()));
  }
  if (belle_sip_header_address_t* contact = parsedAddress(r.contact)) {
    if (belle_sip_header_address_get_uri(contact) != nullptr) {
      belle_sip_message_add_header(message, BELLE_SIP_HEADER(belle_sip_header_contact_create(contact)));
    }
  }
  for (const auto& [name, value] : r.headers) {
    belle_sip_message_add_header(message, belle_sip_header_create(name.c_str(), value.c_str()));
  }
  if (!r.body.empty()) {
    const std::string type = r.contentType.empty() ? "text/plain" : r.contentType;
    if (belle_sip_header_content_type_t* header = belle_sip_header_content_type_parse(("Content-Type: " + type).c_str())) {
      belle_sip_message_add_header(message, BELLE_SIP_HEADER(header));
    } else {
      belle_sip_message_add_header(message, BELLE_SIP_HEADER(belle_sip_header_content_type_create("text", "plain")));
    }
    belle_sip_message_set_body(message, r.body.data(), r.body.size());
  }
  belle_sip_message_add_header(message, BELLE_SIP_HEADER(belle_sip_header_content_length_create(r.body.size())));
  return request;
}

}  // namespace

void sendOutOfDialog(const OutOfDialogRequest& request, OutOfDialogDone done) {
  for (const auto& [name, value] : request.headers) {
    if (!acceptableHeader(name, value)) {
      done({400, "invalid header", nullptr, nullptr});
      return;
    }
  }
  // Objects made here and not taken by the request go with the pool.
  belle_sip_object_pool_t* pool = belle_sip_object_pool_push();
  belle_sip_provider_t* p = provider();
  belle_sip_request_t* built = p ? buildRequest(p, request) : nullptr;
  const bool sent = built != nullptr && start(p, built, Pending{done, 0});
  belle_sip_object_unref(pool);
  if (sent) return;
  if (p != nullptr && built == nullptr) {
    done({400, "invalid target", nullptr, nullptr});
  } else {
    done({503, "Service Unavailable", nullptr, nullptr});
  }
}

bool isOutOfDialogTransaction(const belle_sip_transaction_t* transaction) {
  return transaction != nullptr && belle_sip_transaction_get_application_data(transaction) == &ownMarker;
}

void abandonOutOfDialog(int code, const std::string& reason) {
  auto left = std::move(pending);
  pending.clear();
  for (auto& [transaction, state] : left) {
    // Still held by the provider: only ended transactions leave it.
    if (state.done) {
      state.done({code, reason, nullptr, belle_sip_transaction_get_request(BELLE_SIP_TRANSACTION(transaction))});
    }
  }
  detach();
}

}  // namespace pjw
