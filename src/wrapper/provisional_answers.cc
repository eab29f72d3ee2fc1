/*
 * Remembers the latest provisional answer per Call-ID in a queue ordered by last update, so that
 * the limit drops the call longest without news.
 */
#include "provisional_answers.h"

#include <cstring>
#include <deque>

namespace pjw {
namespace {

struct Provisional {
  std::string callId;
  int code = 0;
  std::string reason;
};

// Engine thread only; the newest last, one entry per Call-ID. More than the
// engine's calls at once.
constexpr std::size_t kRemembered = 64;
std::deque<Provisional> answers;

}  // namespace

void noteProvisionalAnswer(const belle_sip_response_t* response) {
  const int code = belle_sip_response_get_status_code(response);
  // 100 is left out along with final answers: 180 and 183 pass, 200 does not.
  if (code <= 100 || code >= 200) return;
  const auto* message = BELLE_SIP_MESSAGE(response);
  auto* cseq = belle_sip_message_get_header_by_type(message, belle_sip_header_cseq_t);
  auto* callId = belle_sip_message_get_header_by_type(message, belle_sip_header_call_id_t);
  const char* method = cseq ? belle_sip_header_cseq_get_method(cseq) : nullptr;
  const char* id = callId ? belle_sip_header_call_id_get_call_id(callId) : nullptr;
  // The CSeq method tells which request was answered, so a 1xx to anything but an INVITE leaves
  // the queue untouched.
  if (method == nullptr || std::strcmp(method, "INVITE") != 0 || id == nullptr) return;
  const char* reason = belle_sip_response_get_reason_phrase(response);
  // An earlier answer goes first: a 183 after a 180 leaves one entry, at the back, with 183.
  for (auto it = answers.begin(); it != answers.end(); ++it) {
    if (it->callId == id) {
      answers.erase(it);
      break;
    }
  }
  answers.push_back({id, code, reason ? reason : ""});
  while (answers.size() > kRemembered) answers.pop_front();
}

std::optional<std::pair<int, std::string>> lastProvisionalAnswer(const std::string& callId) {
  for (auto it = answers.rbegin(); it != answers.rend(); ++it) {
    if (it->callId == callId) return std::pair(it->code, it->reason);
  }
  return std::nullopt;
}

void forgetProvisionalAnswers() { answers.clear(); }

}  // namespace pjw
