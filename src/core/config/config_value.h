#pragma once
// Values of the "config" box as the configuration code sees them. The store
// helper of a worker decodes what the box holds into these and encodes them
// back; the configuration code never sees the stored encoding.
//
//   a section object      Identity, PuiSettings, ..., Sound (held by value)
//   a map section         StoredMap: entries as the box returns them, keys
//                         and values not yet checked (CfgTools::castMap)
//   the version text      std::string
#include <any>
#include <string>
#include <utility>
#include <vector>

#include "config/ordered_map.h"

using ConfigValue = std::any;
using StoredMap = std::vector<std::pair<std::any, std::any>>;

class ContactsAccount;
class LocalContact;

// The typed map sections, keyed by uuid (sync contacts: by account uuid).
using ContactsAccountMap = OrderedMap<ContactsAccount>;
using LocalContactMap = OrderedMap<LocalContact>;
using SyncContactsMap = OrderedMap<std::vector<std::string>>;

template <class V>
StoredMap toStoredMap(const OrderedMap<V>& map) {
  StoredMap out;
  out.reserve(map.size());
  for (const auto& [key, value] : map) out.emplace_back(std::any(key), std::any(value));
  return out;
}

// A readable name of a stored value's run-time type ("std::string",
// "ContactsAccount", "long"), for log lines.
std::string storedTypeName(const std::any& value);
