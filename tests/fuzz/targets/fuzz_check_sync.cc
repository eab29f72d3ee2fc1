// The check-sync notice any SIP peer can send: whatever it says, a URL is
// fetched only when it is allowed.
#include <strings.h>

#include "fuzz_common.h"
#include "provisioning/check_sync.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const provisioning::CheckSyncPolicy policy{"provisioning.tovrproxy.net", "s0123456789.pbx.tovrproxy.net"};
  auto decision = provisioning::decideCheckSync(fuzzText(data + 1, size - 1), data[0] & 1, policy);
  if (decision.action == provisioning::CheckSyncAction::fetchUrl) {
    if (!provisioning::isAllowedCheckSyncUrl(decision.url, policy)) __builtin_trap();
    // The scheme is case-insensitive: "httpS://" is HTTPS too.
    if (decision.url.size() < 8 || strncasecmp(decision.url.c_str(), "https://", 8) != 0) __builtin_trap();
  }
  return 0;
}
