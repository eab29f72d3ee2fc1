#pragma once
// Registers the adapters of all 33 stored types (21 records, 12
// enumerations) on a worker's type registry. Every worker that reads or
// writes boxes runs it once, after connecting its store front and before
// its first box access; the storage worker keeps encoded bytes and needs
// none. A second run on the same registry fails ("There is already a
// TypeAdapter for typeId ...").
#include <string>
#include <vector>

#include "zelvat_ce/isolate/isolated_zelvat.h"
#include "zelvat_ce/registry/type_registry.h"

struct IsolatedZelvatRegistrar {
  static void registerAdapters(zelvat::IsolatedZelvatImpl& store) { registerAdapters(store.registry()); }
  static void registerAdapters(zelvat::TypeRegistryImpl& registry);
  // The adapter class names in registration order (alphabetical).
  static std::vector<std::string> adapterNames();
};
