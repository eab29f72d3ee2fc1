#pragma once
// Turns what liblinphone lets us read of a received SIP message into the
// message object of the events: {"method", "code", "reason",
// "headers": [{"name", "printed"}], "body"}.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pjw {

using Json = nlohmann::ordered_json;

// Looks one header up by name; nullptr when the message has none.
using HeaderLookup = std::function<const char*(const char* name)>;

// liblinphone gives headers by name only, so the object carries those of
// this list that the message has.
const std::vector<std::string>& knownHeaderNames();

Json buildSipMessage(const std::string& method, std::optional<int> code,
                     const std::optional<std::string>& reason, const HeaderLookup& lookup,
                     const std::string& body);

}  // namespace pjw
