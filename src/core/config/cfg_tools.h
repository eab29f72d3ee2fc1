#pragma once
// CfgTools: the one way configuration is written into the "config" box, and
// the conversion of map sections read from it into typed maps.
//
//   auto storing = CfgTools::store(identity);  // under "identity"
//   bool ok = co_await storing;
//   (a Config: "version", six sections, two maps)
//   auto accounts = CfgTools::castMap<std::string, ContactsAccount>(stored);
#include <any>
#include <concepts>
#include <optional>
#include <string>
#include <type_traits>

#include "config/fill_from_map.h"
#include "config/config_value.h"
#include "runtime/task.h"

class Config;

class CfgTools {
 public:
  CfgTools() = delete;

  // Writes a whole Config, a section (or any object with an inner map name)
  // or one of the three map sections under its fixed key. False when the
  // config box is unavailable, and (with a WARNING) for an object of no
  // known kind, which writes nothing.
  static rt::Task<bool> store(ConfigValue object);

  template <class S>
    requires std::derived_from<S, FillFromMap>
  static rt::Task<bool> store(const S& section) {
    return store(ConfigValue(section));
  }
  template <class V>
  static rt::Task<bool> store(const OrderedMap<V>& map) {
    return store(ConfigValue(map));
  }

  // The key a section or map section is stored under; none for an object of
  // no known kind.
  static std::optional<std::string> storeKeyOf(const ConfigValue& object);

  // A new typed map from a stored map (a StoredMap, or nothing). Entries
  // whose key is no K or whose value is no V are logged at INFO and left
  // out; the order is kept. Values are copies.
  template <class K, class V>
    requires std::same_as<K, std::string>
  static OrderedMap<V> castMap(const ConfigValue& map) {
    OrderedMap<V> result;
    if (!map.has_value()) return result;
    const StoredMap* entries = std::any_cast<StoredMap>(&map);
    if (!entries) {
      logCastNotAMap(map);
      return result;
    }
    for (const auto& [key, value] : *entries) {
      const K* k = std::any_cast<K>(&key);
      const V* v = std::any_cast<V>(&value);
      if (!k) logCastKey(key);
      if (!v) logCastValue(value);
      if (k && v) result.set(*k, *v);
    }
    return result;
  }
  template <class K, class V>
  static OrderedMap<V> castMap(const std::optional<ConfigValue>& map) {
    return map ? castMap<K, V>(*map) : OrderedMap<V>();
  }

 private:
  static void logCastKey(const std::any& key);
  static void logCastValue(const std::any& value);
  static void logCastNotAMap(const std::any& value);
};
