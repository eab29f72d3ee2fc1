#pragma once
// Turns what liblinphone lets us read of a received SIP message into the
// message object of the events: {"method", "code", "reason",
// "headers": [{"name", "printed"}], "body"}.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <belle-sip/belle-sip.h>
#include <nlohmann/json.hpp>

#include "received_headers.h"

namespace pjw {

using Json = nlohmann::ordered_json;

// Looks one header up by name; nullptr when the message has none.
using HeaderLookup = std::function<const char*(const char* name)>;

// liblinphone gives headers by name only. The object carries every header
// of a message the stack received lately (received_headers.h), found by the
// Call-ID and CSeq the lookup gives; otherwise those of this list that the
// lookup knows.
const std::vector<std::string>& knownHeaderNames();

// The received message the lookup describes (by its Call-ID and CSeq,
// whose method must be `method`), when it was kept.
std::optional<ReceivedMessage> receivedMessageOf(const std::string& method, std::optional<int> code,
                                                 const HeaderLookup& lookup);

Json buildSipMessage(const std::string& method, std::optional<int> code,
                     const std::optional<std::string>& reason, const HeaderLookup& lookup,
                     const std::string& body);

// The message object of an answer belle-sip received, with every header
// (within the bounds of received_headers.h) and its body.
Json answerMessage(const belle_sip_response_t* response);

// The message object of a request the engine sent on belle-sip's layer,
// without the credentials of a challenge it answered.
Json sentRequestMessage(const belle_sip_request_t* request);

}  // namespace pjw
