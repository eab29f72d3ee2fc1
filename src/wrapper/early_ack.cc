#include "early_ack.h"

#include <cstring>
#include <mutex>

#include "accepted_invites.h"
#include "redirects/redirected_calls.h"

namespace pjw {
namespace {

bool installed = false;

// The dialog and CSeq number of the ACK sent early for the answer being
// handled; liblinphone sends its own at the end of that handling.
belle_sip_dialog_t* ackedDialog = nullptr;
unsigned int ackedSeq = 0;

unsigned int seqOf(const belle_sip_request_t* request) {
  auto* cseq = belle_sip_message_get_header_by_type(BELLE_SIP_MESSAGE(request), belle_sip_header_cseq_t);
  return cseq ? belle_sip_header_cseq_get_seq_number(cseq) : 0;
}

bool hasBody(const belle_sip_request_t* request) {
  return belle_sip_message_get_body_size(BELLE_SIP_MESSAGE(request)) > 0;
}

void sendAckOnce(belle_sip_dialog_t* dialog, belle_sip_request_t* ack) {
  if (dialog != nullptr && dialog == ackedDialog && ack != nullptr && seqOf(ack) == ackedSeq && !hasBody(ack)) {
    ackedDialog = nullptr;
    // Released whether liblinphone handed it over floating or held.
    belle_sip_object_ref(ack);
    belle_sip_object_unref(ack);
    return;
  }
  belle_sip_dialog_send_ack(dialog, ack);
}

}  // namespace

EarlyAck::~EarlyAck() { ackedDialog = nullptr; }

EarlyAck::EarlyAck(const belle_sip_response_event_t* event) {
  // The transaction a 2xx accepted is ended with its call (accepted_invites.h).
  noteAcceptedInvite(event);
  if (!installed) return;
  const belle_sip_response_t* response = belle_sip_response_event_get_response(event);
  const int code = belle_sip_response_get_status_code(response);
  belle_sip_dialog_t* dialog = belle_sip_response_event_get_dialog(event);
  belle_sip_client_transaction_t* transaction = belle_sip_response_event_get_client_transaction(event);
  if (code < 200 || code >= 300 || dialog == nullptr || transaction == nullptr) return;
  if (belle_sip_dialog_get_state(dialog) != BELLE_SIP_DIALOG_CONFIRMED) return;
  const belle_sip_request_t* invite = belle_sip_transaction_get_request(BELLE_SIP_TRANSACTION(transaction));
  const char* method = invite ? belle_sip_request_get_method(invite) : nullptr;
  // Without an offer in the INVITE the ACK carries liblinphone's answer.
  if (method == nullptr || std::strcmp(method, "INVITE") != 0 || !hasBody(invite)) return;
  const unsigned int seq = seqOf(invite);
  belle_sip_request_t* ack = belle_sip_dialog_create_ack(dialog, seq);
  if (ack == nullptr) return;
  belle_sip_dialog_send_ack(dialog, ack);
  ackedDialog = dialog;
  ackedSeq = seq;
}

bool installEarlyAck() {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (!installed) {
    installed = redirectGroup(RedirectGroup::earlyAck, {{"belle_sip_dialog_send_ack", reinterpret_cast<void*>(&sendAckOnce)}});
  }
  return installed;
}

}  // namespace pjw
