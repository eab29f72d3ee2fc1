#pragma once
// Versions of the application and of the PBX ("PBX 8.2.1", "V1.2.3-beta").
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "helper/json.h"

struct Version {
  std::int64_t major = -1;
  std::int64_t minor = 0;
  std::int64_t patch = 0;
  std::optional<std::string> prefix;
  std::optional<std::string> suffix;

  // Reads a version text; -1.0.0 (logged at INFO) when it does not match.
  // Throws std::out_of_range when major or minor do not fit 64 bits.
  static Version parse(const std::string& text);
  static Version fromJson(const Json& map);
  Json toJson() const;
  std::string toString() const;

  bool operator==(const Version&) const = default;

  // Compare with another value read as a version: a text is parsed, anything
  // else counts as 0.0.0 (logged at INFO). Prefix and suffix play no part.
  using Other = std::variant<Version, std::string, std::int64_t, double>;
  bool operator>=(const Other& other) const;
  bool operator>(const Other& other) const;
  bool operator<=(const Other& other) const;

 private:
  int compareNumbers(const Other& other) const;
};

template <>
struct std::hash<Version> {
  std::size_t operator()(const Version& v) const noexcept;
};

// The application's version as major.minor.patch, or "uninitialized".
const std::string& getVersion();
