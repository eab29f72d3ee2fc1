#pragma once
// The routines every writer of SIP engine requests uses.
#include <string>
#include <string_view>

#include "config/identity.h"
#include "helper/json.h"
#include "pj/types/named_uri.h"

namespace pj {

// Encodes one request and hands it to the engine. Logged at FINEST on
// "pj_helper" as "pj: sending " and the text, the values of "password",
// "firebaseToken" and "pushkitToken" left out.
void send(const Json& request);
// The request text as logged.
std::string requestForLog(const Json& request);

// A NUL-terminated copy made with the C allocator; whoever receives it
// releases it (the engine does).
char* stringToPj(std::string_view text);

// ";transport=TLS" for a secure identity, ";transport=TCP" otherwise.
std::string getTransportParam(const Identity& identity);
// "sip:" user "@" domain, ":" port unless 5060, the transport parameter.
std::string buildRegUri(const Identity& identity);
// The remote party of a call event; throws std::invalid_argument when the
// text is no name-addr.
NamedUri getRemoteUsr(const std::string& text);

}  // namespace pj
