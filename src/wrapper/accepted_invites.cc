#include "accepted_invites.h"

#include <cstring>
#include <vector>

namespace pjw {
namespace {

struct Accepted {
  std::string callId;
  belle_sip_transaction_t* transaction = nullptr;  // weakly referenced: gone when belle-sip frees it
};

// Engine thread only. A transaction leaves the list when belle-sip frees it.
std::vector<Accepted> accepted;

void onTransactionGone(void*, belle_sip_object_t* gone) {
  for (auto it = accepted.begin(); it != accepted.end(); ++it) {
    if (BELLE_SIP_OBJECT(it->transaction) == gone) {
      accepted.erase(it);
      return;
    }
  }
}

}  // namespace

void noteAcceptedInvite(const belle_sip_response_event_t* event) {
  const belle_sip_response_t* response = belle_sip_response_event_get_response(event);
  belle_sip_client_transaction_t* client = belle_sip_response_event_get_client_transaction(event);
  const int code = response ? belle_sip_response_get_status_code(response) : 0;
  if (client == nullptr || code < 200 || code >= 300) return;
  auto* transaction = BELLE_SIP_TRANSACTION(client);
  const belle_sip_request_t* request = belle_sip_transaction_get_request(transaction);
  const char* method = request ? belle_sip_request_get_method(request) : nullptr;
  if (method == nullptr || std::strcmp(method, "INVITE") != 0) return;
  auto* callId = belle_sip_message_get_header_by_type(BELLE_SIP_MESSAGE(request), belle_sip_header_call_id_t);
  const char* id = callId ? belle_sip_header_call_id_get_call_id(callId) : nullptr;
  if (id == nullptr) return;
  for (const Accepted& a : accepted) {
    if (a.transaction == transaction) return;  // a retransmitted or forked 2xx
  }
  belle_sip_object_weak_ref(transaction, &onTransactionGone, nullptr);
  accepted.push_back({id, transaction});
}

void endAcceptedInvites(const std::string& callId) {
  std::vector<belle_sip_transaction_t*> ending;
  for (const Accepted& a : accepted) {
    if (a.callId == callId && belle_sip_transaction_get_state(a.transaction) == BELLE_SIP_TRANSACTION_ACCEPTED) {
      ending.push_back(a.transaction);
    }
  }
  // Ending one frees what it held, maybe another of them: each is held
  // until all have ended.
  for (belle_sip_transaction_t* transaction : ending) belle_sip_object_ref(transaction);
  for (belle_sip_transaction_t* transaction : ending) belle_sip_transaction_terminate(transaction);
  for (belle_sip_transaction_t* transaction : ending) belle_sip_object_unref(transaction);
}

}  // namespace pjw
