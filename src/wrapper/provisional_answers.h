#pragma once
// The provisional answers (101-199) our INVITEs got, as the far end sent
// them. liblinphone reads a 183 with SDP and a 180 alike into a call state
// and keeps no code for either; the request screen (request_screen.h)
// notes each one here before liblinphone sees it, so the call's state
// change can report the code and reason that came.
#include <belle-sip/belle-sip.h>

#include <optional>
#include <string>
#include <utility>

namespace pjw {

// Engine thread: keeps the code and reason of a provisional answer to an
// INVITE (any other message is ignored). The answers of the last few
// dialogs are kept.
void noteProvisionalAnswer(const belle_sip_response_t* response);

// The last provisional answer the INVITE with this Call-ID got.
std::optional<std::pair<int, std::string>> lastProvisionalAnswer(const std::string& callId);

// Forgets every answer (a new core).
void forgetProvisionalAnswers();

}  // namespace pjw
