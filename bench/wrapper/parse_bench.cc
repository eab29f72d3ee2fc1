// belle-sip's parse time of what the engine's datagram and stream checks
// let through (src/wrapper/datagram_filter.h): ordinary registrar traffic
// and, for each kind of costly line, the message with as many of those lines
// as the limits admit (the costliest such message that reaches the parser).
// The least of 21 parses of each, in milliseconds. The suite only checks
// that these parse without a stall (wrapper_stream_gate_test).
//
//   build/bin/wrapper_parse_bench
#include <belle-sip/belle-sip.h>

#include <cstdio>
#include <string>
#include <vector>

#include "inbound/datagram_filter.h"
#include "parse_cost.h"
#include "raw_sip.h"

int main() {
  belle_sip_set_log_level(BELLE_SIP_LOG_FATAL);
  std::vector<std::pair<std::string, std::string>> messages = registrarTrafficMessages();
  for (auto& message : mostAdmittedMessages()) messages.push_back(std::move(message));
  int failed = 0;
  for (const auto& [name, bytes] : messages) {
    const bool admitted = pjw::admitDatagram(bytes).bytes.has_value();
    const auto took = leastParseTime(bytes, 21);
    const double ms = took ? took->count() : -1;
    std::printf("%-34s %6zu bytes  %s  parsed in %7.3f ms\n", name.c_str(), bytes.size(),
                admitted ? "admitted" : "REFUSED ", ms);
    failed += !admitted || ms < 0;
  }
  return failed == 0 ? 0 : 1;
}
