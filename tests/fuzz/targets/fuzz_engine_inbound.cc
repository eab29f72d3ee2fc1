// The whole way in: bytes that reach the SIP engine as a registrar writes
// them on its connection or as any host sends datagrams to its port,
// through the datagram filter, the stream gate, the request screen,
// belle-sip and liblinphone, on the real engine (inbound_harness.h).
//
// The first byte chooses the way: its value modulo 4 is datagrams, the
// stream, the stream cut into 2 to 8 reads (the byte divided by 4, modulo
// 7, plus 2), or the answers to the engine's next REGISTERs. The rest is
// SIP text with placeholders (inbound_template.h).
//
// A crash or abort of the engine ends the process with the input. So does
// a finding of the harness: the engine held for over a second, the sender
// of datagrams no longer answered, requests sent without end; each is seen
// twice (the input delivered again) before it counts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "inbound_harness.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_inbound::InboundHarness::instance();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  using fuzz_inbound::Way;
  constexpr Way kWays[] = {Way::datagrams, Way::stream, Way::streamInReads, Way::registerAnswer};
  const Way way = kWays[data[0] % 4];
  const int pieces = data[0] / 4 % 7 + 2;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto& harness = fuzz_inbound::InboundHarness::instance();
  const fuzz_inbound::Verdict first = harness.deliver(text, way, pieces);
  if (first.finding.empty()) return 0;
  harness.waitForEngine();
  const fuzz_inbound::Verdict again = first.worthReplay ? harness.deliver(text, way, pieces) : first;
  if (again.finding.empty()) {
    std::fprintf(stderr, "==engine_inbound== once only, not counted: %s\n", first.finding.c_str());
    harness.waitForEngine();
    return 0;
  }
  std::fprintf(stderr, "==engine_inbound== FINDING: %s (delivered again: %s)\n", first.finding.c_str(),
               again.finding.c_str());
  std::fflush(stderr);
  std::abort();
}
