// Received settings XML laid over a configuration, and the result written
// as settings XML again.
#include "config/config_error.h"
#include "fuzz_common.h"
#include "provisioning/settings_merge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    Config merged = applyXml(Config(), fuzzText(data, size));
    (void)merged.getXmlText(false);
  } catch (const ConfigFormatError&) {
  }
  return 0;
}
