#include "logging/log_messages.h"

#include "logging/log_central.h"

std::optional<Json> decodePortMessage(const Json& message) {
  if (message.is_object()) return message;
  if (!message.is_string()) return std::nullopt;
  const auto& text = message.get_ref<const std::string&>();
  if (text.empty() || text[0] != '{') return std::nullopt;
  Json decoded = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!decoded.is_object()) return std::nullopt;
  return decoded;
}

bool handleLogMessage(const Json& map) {
  if (!map.is_object()) return false;
  auto what = map.find("what");
  if (what == map.end() || !what->is_string() || what->get_ref<const std::string&>() != "log") return false;
  // The task reports its own failure when it is dropped unobserved.
  (void)LogCentral::instance().onCommand(map);
  return true;
}
