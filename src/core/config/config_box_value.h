#pragma once
// The configuration's values (config_value.h) as the store keeps them, and
// back. Section objects and records become the store's record values (their
// adapters are registered on every worker's store front), map sections the
// store's maps, texts texts, lists of texts the store's text lists.
//
//   zelvat::Value stored = toBoxValue(ConfigValue(identity));
//   ConfigValue back = fromBoxValue(stored);   // an Identity again
#include "config/config_value.h"
#include "zelvat_ce/binary/value.h"

// Fails with ConfigFormatError for a value of no kind the box keeps.
zelvat::Value toBoxValue(const ConfigValue& value);

// Never fails: a stored value of a kind the configuration does not know is
// handed on as the zelvat::Value itself, which the readers reject by type
// (CfgTools::castMap logs and drops such map entries). Null gives an empty
// ConfigValue.
ConfigValue fromBoxValue(const zelvat::Value& value);
