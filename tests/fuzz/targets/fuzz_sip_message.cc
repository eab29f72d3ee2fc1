// SIP messages in both JSON forms: the input is read as JSON, and its lines
// as the SIP engine's header list.
#include "fuzz_common.h"
#include "helper/string_utils.h"
#include "sip_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = fuzzText(data, size);
  Json parsed = Json::parse(text, nullptr, false);
  if (!parsed.is_discarded()) expectSipMessageRoundTrip(parsed);

  Json headers = Json::array();
  for (const auto& line : helper::StringUtils::split(text, "\n")) {
    auto colon = line.find(':');
    std::string name = colon == std::string::npos ? line : line.substr(0, colon);
    // The engine hands over valid UTF-8 only.
    if (!helper::StringUtils::isValidUtf8(line)) continue;
    headers.push_back(Json{{"name", name}, {"printed", line}});
  }
  expectSipMessageRoundTrip(Json{{"method", "NOTIFY"}, {"code", 200}, {"headers", headers}, {"body", ""}});
  return 0;
}
