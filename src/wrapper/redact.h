#pragma once
// Request texts for the engine's own log lines, with the credentials a
// request may carry ("password", push tokens) left without their values.
#include <string>

#include <nlohmann/json.hpp>

namespace pjw {

std::string redactedForLog(const nlohmann::ordered_json& request);

}  // namespace pjw
