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

// Counted on the parser's events before any value is built (yaml-cpp's
// tree of a 2 MB document of 190,000 keys took 193 MiB before it could be
// counted). Aliases count what they stand for: 20,000 aliases of one 50 KB
// text, a 190 KB document, stood for a gigabyte.
struct YamlMapLimits {
  // The document's bytes, and the bytes of its keys' and scalars' texts
  // with aliases expanded.
  std::size_t maxInputBytes = 8 * 1024 * 1024;
  // Maps and lists open at once, also inside what an alias stands for.
  std::size_t maxDepth = 128;
  // Map entries and list items, aliases expanded.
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

// The one document of the text; throws YamlError for text that is no YAML
// (also text that is no UTF-8 or holds a NUL byte), a map key that is itself
// a map or list, a tag outside YAML's core schema (!!binary, !!timestamp,
// !!set, a local "!name": values the settings do not hold) or a merge key
// that names no map or list of maps; YamlLimitError for a document beyond
// the limits, a directive, a stream of more than one document, or one with
// an alias inside the collection it names (a node that would hold itself).
// An empty document gives null. A plain merge key ("<<") merges as YAML
// does: the named maps give the map their entries where it has none of its
// own ("<<" quoted is a key like any other).
//
// yaml-cpp only parses: its events are checked and kept as they come
// (nesting, entries, texts and keys, each alias with the totals of the node
// it names, stopping at the first one too many), and the value is built
// from them without recursion. Before that a pass over the bytes bounds the
// flow collections ("[...]", "{...}") and the quoted scalars, tags, anchors
// and aliases, which yaml-cpp scans whole in a flow before it hands out its
// first event.
Json readYaml(std::string_view text, const YamlMapLimits& limits = {});

// The same, but a WARNING and none instead of the error.
std::optional<Json> yamlToMap(std::string_view text, const YamlMapLimits& limits = {});
