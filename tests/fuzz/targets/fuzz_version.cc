// Version texts as a registrar's "Server" header brings them. Short texts are
// also read by the backtracking pattern the reader replaces: both must agree.
#include <regex>
#include <stdexcept>

#include "fuzz_common.h"
#include "helper/version_helper.h"

namespace {
std::optional<Version> byPattern(const std::string& text) {
  static const std::regex pattern(R"(^\s*(.*?)\s*[-/]?\s*(\d+)\.(\d+)(?:\.(\d+))?(?:\s*[-/]\s*(.*))?\s*$)");
  std::smatch m;
  if (!std::regex_match(text, m, pattern)) return std::nullopt;
  Version v;
  if (m[1].length() > 0) v.prefix = m[1].str();
  v.major = std::stoll(m[2].str());
  v.minor = std::stoll(m[3].str());
  try {
    v.patch = m[4].matched ? std::stoll(m[4].str()) : 0;
  } catch (const std::out_of_range&) {
    v.patch = 0;
  }
  if (m[5].matched) v.suffix = m[5].str();
  return v;
}
}  // namespace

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
      expected = byPattern(text);
    } catch (const std::out_of_range&) {
      __builtin_trap();  // the reader threw nothing, so neither may the pattern
    }
    if (expected.value_or(Version{}) != v) __builtin_trap();
  }
  return 0;
}
