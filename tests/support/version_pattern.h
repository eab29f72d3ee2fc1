#pragma once
// The version pattern as a backtracking regular expression, for comparing the
// one-pass reader with it on short texts (it is slow on long ones). Throws
// std::out_of_range when major or minor do not fit 64 bits.
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>

#include "helper/version_helper.h"

inline std::optional<Version> versionByPattern(const std::string& text) {
  static const std::regex pattern(R"(^\s*(.*?)\s*[-/]?\s*(\d+)\.(\d+)(?:\.(\d+))?(?:\s*[-/]\s*(.*))?\s*$)");
  std::smatch m;
  if (!std::regex_match(text, m, pattern)) return std::nullopt;
  Version v;
  if (m[1].length() > 0) v.prefix = m[1].str();
  v.major = std::stoll(m[2].str());
  v.minor = std::stoll(m[3].str());
  v.patch = 0;
  if (m[4].matched) {
    try {
      v.patch = std::stoll(m[4].str());
    } catch (const std::out_of_range&) {
    }
  }
  if (m[5].matched) v.suffix = m[5].str();
  return v;
}
