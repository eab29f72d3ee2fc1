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

// Counted before a tree is built (yaml-cpp's tree of a 2 MB document of
// 190,000 keys took 193 MiB before it could be counted).
struct YamlMapLimits {
  std::size_t maxInputBytes = 8 * 1024 * 1024;
  // Maps and lists open at once.
  std::size_t maxDepth = 128;
  // Map entries and list items, aliases expanded (they can make a small
  // document expand to a huge one).
  std::size_t maxEntries = 1'000'000;
  // Maps keep key order in a vector (each lookup a linear search).
  std::size_t maxKeysPerMap = helper::kMaxJsonKeysPerObject;
};

struct YamlError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A document refused for a limit (the message says which).
struct YamlLimitError : YamlError {
  using YamlError::YamlError;
};

// The first document; throws YamlError for text that is no YAML or a map
// key that is itself a map or list, YamlLimitError for a document beyond
// the limits. An empty document gives null.
//
// The limits are checked before yaml-cpp builds its tree: a pass over the
// parser's events counts nesting, entries and keys and stops at the first
// one too many, and before it a pass over the bytes bounds the flow
// collections ("[...]", "{...}"), which yaml-cpp scans whole before it
// hands out their first event.
Json readYaml(std::string_view text, const YamlMapLimits& limits = {});

// The same, but a WARNING and none instead of the error.
std::optional<Json> yamlToMap(std::string_view text, const YamlMapLimits& limits = {});
