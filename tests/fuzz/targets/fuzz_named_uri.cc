// Name-addr parsing of single values and header lists.
#include "fuzz_common.h"
#include "pj/types/named_uri.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = fuzzText(data, size);
  try {
    if (auto value = pj::NamedUri::parse1(text)) {
      std::string printed = value->toString();
      (void)value->puiNameAndNr();
      (void)value->presentationAllowed();
      // What is printed must read back.
      if (!pj::NamedUri::parse1(value->toStringBuffer(true), true)) __builtin_trap();
      (void)printed;
    }
  } catch (const pj::UriDecodeError&) {
  }
  try {
    for (const auto& value : pj::NamedUri::parseString(text)) (void)value.toJson();
  } catch (const pj::UriDecodeError&) {
  }
  return 0;
}
