// Version texts as a registrar's "Server" header brings them. Short texts are
// also read by the backtracking pattern the reader replaces: both must agree.
#include <stdexcept>

#include "fuzz_common.h"
#include "helper/version_helper.h"
#include "version_pattern.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = fuzzText(data, size);
  Version v;
  try {
    v = Version::parse(text);
  } catch (const std::out_of_range&) {
    return 0;  // a major or minor number beyond 64 bits
  }
  if (Version::fromJson(v.toJson()) != v) __builtin_trap();
  if (size <= 24) {
    std::optional<Version> expected;
    try {
      expected = versionByPattern(text);
    } catch (const std::out_of_range&) {
      __builtin_trap();  // the reader threw nothing, so neither may the pattern
    }
    if (expected.value_or(Version{}) != v) __builtin_trap();
  }
  return 0;
}
