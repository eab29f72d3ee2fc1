// The secret mask on arbitrary log text. Whatever comes before it, a secret
// written after a line break must not survive.
#include "fuzz_common.h"
#include "logging/secret_mask.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = fuzzText(data, size);
  (void)logging::maskSecrets(text);
  if (text.find("Zq9Canary") != std::string::npos) return 0;  // the input holds the marker itself
  std::string masked = logging::maskSecrets(text + "\npassword=Zq9Canary");
  if (masked.find("Zq9Canary") != std::string::npos) __builtin_trap();
  masked = logging::maskSecrets(text + "\n<password><![CDATA[Zq9Canary]]></password>");
  if (masked.find("Zq9Canary") != std::string::npos) __builtin_trap();
  return 0;
}
