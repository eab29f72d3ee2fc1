#pragma once
// Reads a YAML document into the same nested maps, lists and scalars that a
// JSON document gives, so a YAML provisioning file fills sections like JSON.
// Plain scalars are typed as YAML's core schema says (null, true/True/TRUE,
// integers, floats); quoted scalars and "!!str" stay texts. Keys become
// their texts (a null key "null"). The one YAML reader of the program: the
// configuration and provisioning both read through it.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "helper/json_helper.h"

struct YamlMapLimits {
  std::size_t maxInputBytes = 8 * 1024 * 1024;
  int maxDepth = 128;
  // Aliases can make a small document expand to a huge one.
  std::size_t maxNodes = 1'000'000;
  // Maps keep key order in a vector (each lookup a linear search).
  std::size_t maxKeysPerMap = helper::kMaxJsonKeysPerObject;
};

struct YamlError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The first document; throws YamlError for text that is no YAML, a map key
// that is itself a map or list, or a document beyond the limits. An empty
// document gives null.
Json readYaml(std::string_view text, const YamlMapLimits& limits = {});

// The same, but a WARNING and none instead of the error.
std::optional<Json> yamlToMap(std::string_view text, const YamlMapLimits& limits = {});
