// Tolerant JSON decoding of answers with noise around the JSON.
#include "fuzz_common.h"
#include "helper/json_helper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (auto value = helper::tryDecodeJson(fuzzText(data, size))) {
    (void)value->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  return 0;
}
