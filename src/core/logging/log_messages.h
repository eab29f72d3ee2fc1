#pragma once
// Log messages arrive on the ports of the SIP worker ("pjsipPort") and of
// call control ("callControlPort") among their other messages. Both hand
// them over with these functions.
#include <optional>

#include "helper/json.h"

// A port message as a map: an object as it is, a text that begins with "{"
// decoded as JSON; none for anything else or a text that is no JSON.
std::optional<Json> decodePortMessage(const Json& message);

// Hands a decoded message whose "what" is "log" to the calling worker's
// LogCentral; true when it was one. A message that names an unknown command
// or worker ends with an error for the worker's handler of uncaught errors.
bool handleLogMessage(const Json& map);
