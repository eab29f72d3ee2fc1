// Received settings XML laid over a configuration, and the result written
// as settings XML again. What the import takes is exported and read back:
// the export's XML of settings the import took is read by the import again
// and gives the same settings (never a written document our reader refuses).
#include "config/config_error.h"
#include "fuzz_common.h"
#include "provisioning/imported_settings.h"
#include "provisioning/settings_merge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzzText(data, size);
  try {
    Config merged = applyXml(Config(), text);
    (void)merged.getXmlText(false);
  } catch (const ConfigFormatError&) {
  }
  try {
    std::optional<Config> imported = importedSettings(Config(), text, nullptr);
    if (!imported) return 0;
    std::string why;
    std::optional<Config> readBack = importedSettings(*imported, imported->getXmlText(true), &why);
    if (!readBack || !sameSettings(*readBack, *imported)) __builtin_trap();
  } catch (const ConfigFormatError&) {
  }
  return 0;
}
