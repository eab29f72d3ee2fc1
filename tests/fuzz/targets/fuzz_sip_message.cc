// SIP messages in both JSON forms: the input is read as JSON, and its lines
// as the SIP engine's header list.
#include <stdexcept>

#include "fuzz_common.h"
#include "helper/string_utils.h"
#include "pj/types/encode_decode.h"
#include "pj/types/sip_message.h"

namespace {
void roundTrip(const Json& map) {
  try {
    if (auto message = pj::SipMessage::from(map)) {
      Json json = message->toJson();
      auto again = pj::SipMessage::from(json);
      if (!again || again->toJson() != json) __builtin_trap();
    }
  } catch (const std::exception&) {
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = fuzzText(data, size);
  Json parsed = Json::parse(text, nullptr, false);
  if (!parsed.is_discarded()) roundTrip(parsed);

  Json headers = Json::array();
  for (const auto& line : helper::StringUtils::split(text, "\n")) {
    auto colon = line.find(':');
    std::string name = colon == std::string::npos ? line : line.substr(0, colon);
    // The engine hands over valid UTF-8 only.
    if (!helper::StringUtils::isValidUtf8(line)) continue;
    headers.push_back(Json{{"name", name}, {"printed", line}});
  }
  roundTrip(Json{{"method", "NOTIFY"}, {"code", 200}, {"headers", headers}, {"body", ""}});
  return 0;
}
