/*
 * Converts configuration values to the store's values and back by testing types at run time.
 * toBoxValue tries the plain types, then maps, then values already in store form, and last the
 * types listed in StorableConfigObjects; fromBoxValue switches on the stored kind and searches the
 * same list for objects. Both recurse through maps, so keys and entries follow the same rules as
 * top-level values.
 */
#include "config/config_box_value.h"

#include <cstdint>
#include <string>
#include <vector>

#include "config/config_error.h"
#include "config/config_object_types.h"
#include "config/stored_adapters.h"

using zelvat::Value;
using Kind = zelvat::Value::Kind;

// any_cast matches the exact type only, so int and int64_t need separate tests, and a float would
// match neither and reach the throw.
Value toBoxValue(const ConfigValue& value) {
  if (!value.has_value()) return Value();
  if (const auto* text = std::any_cast<std::string>(&value)) return Value(*text);
  if (const auto* flag = std::any_cast<bool>(&value)) return Value(*flag);
  if (const auto* number = std::any_cast<int64_t>(&value)) return Value(*number);
  if (const auto* number = std::any_cast<int>(&value)) return Value(*number);
  if (const auto* number = std::any_cast<double>(&value)) return Value(*number);
  if (const auto* texts = std::any_cast<std::vector<std::string>>(&value)) return Value::stringList(*texts);
  if (const auto* map = std::any_cast<StoredMap>(&value)) {
    zelvat::ValueMap entries;
    entries.reserve(map->size());
    // One key or entry of an unsupported type throws here and abandons the whole map.
    for (const auto& [key, entry] : *map) entries.emplace_back(toBoxValue(key), toBoxValue(entry));
    return Value::map(std::move(entries));
  }
  if (const auto* stored = std::any_cast<Value>(&value)) return *stored;  // read back unchanged
  Value out;
  bool found = false;
  StorableConfigObjects::forEach([&]<class T>() {
    // forEach visits every listed type, so the flag turns the visits after a match into no-ops.
    if (found) return;
    if (const auto* object = std::any_cast<T>(&value)) {
      out = toStoredValue(*object);
      found = true;
    }
  });
  if (!found) throw ConfigFormatError("the config box keeps no " + storedTypeName(value));
  return out;
}

ConfigValue fromBoxValue(const Value& value) {
  switch (value.kind()) {
    case Kind::null: return {};
    case Kind::text: return value.asString();
    case Kind::boolean: return value.asBool();
    case Kind::integer: return value.asInt();
    case Kind::number: return value.asDouble();
    case Kind::stringList: return value.asStringList();
    case Kind::list: {
      // A general list of texts is a list of texts too (older writers).
      std::vector<std::string> texts;
      for (const auto& item : value.asList()) {
        // A single item of another kind returns the whole list unconverted: "a", "b" becomes a
        // vector of two strings, while "a", 1 stays a Value, which toBoxValue passes through
        // unchanged. An empty list gives an empty vector.
        if (item.kind() != Kind::text) return value;
        texts.push_back(item.asString());
      }
      return texts;
    }
    case Kind::map: {
      StoredMap map;
      map.reserve(value.asMap().size());
      for (const auto& [key, entry] : value.asMap()) map.emplace_back(fromBoxValue(key), fromBoxValue(entry));
      return map;
    }
    case Kind::object: {
      ConfigValue out;
      StorableConfigObjects::forEach([&]<class T>() {
        // A filled result doubles as the found flag here.
        if (out.has_value()) return;
        if (const auto* stored = value.objectAs<StoredValue<T>>()) out = stored->value;
      });
      if (out.has_value()) return out;
      return value;
    }
    default: return value;
  }
}
