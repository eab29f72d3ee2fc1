// The SIP message object of the engine's events, built from what a peer put
// into a message (header values, body), sent as event text and read on the
// SIP worker. Input lines: method, status code (or empty), one value per
// known header (empty: absent), and after an empty line the body.
#include <charconv>

#include "fuzz_common.h"
#include "sip_message.h"
#include "sip_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = fuzzText(data, size);
  std::string head = text, body;
  if (auto split = text.find("\n\n"); split != std::string::npos) {
    head = text.substr(0, split);
    body = text.substr(split + 2);
  }
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from <= head.size()) {
    std::size_t end = head.find('\n', from);
    if (end == std::string::npos) end = head.size();
    lines.push_back(head.substr(from, end - from));
    from = end + 1;
  }
  std::optional<int> code;
  if (lines.size() > 1) {
    int value = 0;
    auto [end, ec] = std::from_chars(lines[1].data(), lines[1].data() + lines[1].size(), value);
    if (ec == std::errc() && end == lines[1].data() + lines[1].size()) code = value;
  }
  const auto& names = pjw::knownHeaderNames();
  auto lookup = [&](const char* name) -> const char* {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) {
        std::size_t line = i + 2;
        return line < lines.size() && !lines[line].empty() ? lines[line].c_str() : nullptr;
      }
    }
    return nullptr;
  };
  pjw::Json event = pjw::buildSipMessage(lines[0], code, std::nullopt, lookup, body);
  // As the event queue sends it and the SIP worker reads it.
  Json received = Json::parse(event.dump(-1, ' ', false, pjw::Json::error_handler_t::replace), nullptr, false);
  if (received.is_discarded()) __builtin_trap();
  expectSipMessageRoundTrip(received);
  return 0;
}
