#pragma once
// How each C++ field type is kept in the store: the zelvat::Value a field
// becomes when its record is written, and the strict reading of a stored
// value back into the field. Nested records and enumerations become
// StoredValue objects, which the generic writer hands to their own adapters
// (so they carry their own stored type id). Lists of booleans and texts use
// the store's typed lists, other lists the general list, maps the map.
//
// Reading is strict by kind (a text where a boolean belongs fails) and
// lenient where the store's own forms differ: an integer field takes any
// stored number (its integer part, toward zero), a list field also takes a
// general list of the right items.
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/field_traits.h"
#include "config/stored_error.h"
#include "config/stored_type.h"
#include "zelvat_ce/binary/value.h"

namespace cfgstored {

using zelvat::Value;
using Kind = Value::Kind;

[[noreturn]] inline void kindError(const std::string& name, const char* wanted, const Value& got) {
  throw StoredTypeError("field " + name + " wants " + wanted + ", got " + got.typeName());
}

template <class T>
Value objectValue(const T& v) {
  return Value(std::shared_ptr<const zelvat::CustomValue>(std::make_shared<StoredValue<T>>(v)));
}

template <class T>
const T& objectFrom(const Value& v, const std::string& name) {
  if (const auto* stored = v.objectAs<StoredValue<T>>()) return stored->value;
  throw StoredTypeError("field " + name + " wants " + std::string(StoredType<T>::name) + ", got " + v.typeName());
}

inline std::string textFrom(const Value& v, const std::string& name) {
  if (v.kind() != Kind::text) kindError(name, "a text", v);
  return v.asString();
}

inline bool boolFrom(const Value& v, const std::string& name) {
  if (v.kind() != Kind::boolean) kindError(name, "a boolean", v);
  return v.asBool();
}

// Any stored number, its integer part toward zero.
inline std::int64_t integerFrom(const Value& v, const std::string& name) {
  if (v.kind() == Kind::integer) return v.asInt();
  if (v.kind() == Kind::number) {
    double d = std::trunc(v.asDouble());
    if (std::isfinite(d) && d >= -9.2e18 && d <= 9.2e18) return static_cast<std::int64_t>(d);
    throw StoredTypeError("field " + name + " holds a number outside the integer range");
  }
  kindError(name, "a number", v);
}

// Items of a typed list or of a general list.
template <class Item, class Read>
std::vector<Item> listFrom(const Value& v, Kind typed, const char* wanted, const std::string& name, Read read) {
  std::vector<Item> out;
  if (v.kind() == typed) {
    if constexpr (std::is_same_v<Item, bool>) {
      for (bool b : v.asBoolList()) out.push_back(b);
    } else if constexpr (std::is_same_v<Item, std::string>) {
      for (const auto& s : v.asStringList()) out.push_back(s);
    }
    return out;
  }
  if (v.kind() != Kind::list) kindError(name, wanted, v);
  for (const auto& item : v.asList()) out.push_back(read(item));
  return out;
}

inline const zelvat::ValueMap& mapFrom(const Value& v, const std::string& name) {
  if (v.kind() != Kind::map) kindError(name, "a map", v);
  return v.asMap();
}

// Operations on a present value (T is never std::optional here).
template <class T>
struct StoredOps {
  static Value toStored(const T& value) {
    if constexpr (std::same_as<T, std::string> || std::same_as<T, bool>) {
      return Value(value);
    } else if constexpr (cfgfield::IntegerType<T>) {
      return Value(static_cast<std::int64_t>(value));
    } else if constexpr (cfgfield::IsBoolArray<T>::value) {
      return Value::boolList(std::vector<bool>(value.begin(), value.end()));
    } else if constexpr (std::same_as<T, std::vector<std::string>>) {
      return Value::stringList(value);
    } else if constexpr (std::same_as<T, OrderedMap<bool>> || std::same_as<T, OrderedMap<std::string>>) {
      zelvat::ValueMap map;
      for (const auto& [key, entry] : value) map.emplace_back(Value(key), Value(entry));
      return Value::map(std::move(map));
    } else if constexpr (cfgfield::SectionMapOf<T>::value) {
      zelvat::ValueMap map;
      for (const auto& [key, entry] : value) map.emplace_back(Value(key), objectValue(entry));
      return Value::map(std::move(map));
    } else if constexpr (std::same_as<T, std::map<std::int64_t, std::string>>) {
      zelvat::ValueMap map;
      for (const auto& [key, entry] : value) map.emplace_back(Value(key), Value(entry));
      return Value::map(std::move(map));
    } else if constexpr (cfgfield::SectionVector<T>::value) {
      zelvat::ValueList list;
      for (const auto& item : value) list.push_back(objectValue(item));
      return Value::list(std::move(list));
    } else {
      // Enumerations, nested sections and records: their own adapters.
      return objectValue(value);
    }
  }

  // `current` is what the newly made record holds (fixed-length lists keep
  // its elements past the stored ones).
  static T fromStored(const Value& v, const T& current, const std::string& name) {
    if constexpr (std::same_as<T, std::string>) {
      return textFrom(v, name);
    } else if constexpr (std::same_as<T, bool>) {
      return boolFrom(v, name);
    } else if constexpr (cfgfield::IntegerType<T>) {
      auto narrowed = cfgfield::narrow<T>(integerFrom(v, name));
      if (!narrowed) throw StoredTypeError("field " + name + " holds a number outside its range");
      return *narrowed;
    } else if constexpr (cfgfield::IsBoolArray<T>::value) {
      auto items = listFrom<bool>(v, Kind::boolList, "a list of booleans", name,
                                  [&](const Value& item) { return boolFrom(item, name); });
      T result = current;
      for (std::size_t i = 0; i < items.size() && i < result.size(); ++i) result[i] = items[i];
      return result;
    } else if constexpr (std::same_as<T, std::vector<std::string>>) {
      return listFrom<std::string>(v, Kind::stringList, "a list of texts", name,
                                   [&](const Value& item) { return textFrom(item, name); });
    } else if constexpr (std::same_as<T, OrderedMap<bool>>) {
      T result;
      for (const auto& [key, entry] : mapFrom(v, name)) result.set(textFrom(key, name), boolFrom(entry, name));
      return result;
    } else if constexpr (std::same_as<T, OrderedMap<std::string>>) {
      T result;
      for (const auto& [key, entry] : mapFrom(v, name)) result.set(textFrom(key, name), textFrom(entry, name));
      return result;
    } else if constexpr (cfgfield::SectionMapOf<T>::value) {
      T result;
      for (const auto& [key, entry] : mapFrom(v, name)) {
        result.set(textFrom(key, name), objectFrom<typename cfgfield::SectionMapOf<T>::Item>(entry, name));
      }
      return result;
    } else if constexpr (std::same_as<T, std::map<std::int64_t, std::string>>) {
      T result;
      for (const auto& [key, entry] : mapFrom(v, name)) result[integerFrom(key, name)] = textFrom(entry, name);
      return result;
    } else if constexpr (cfgfield::SectionVector<T>::value) {
      using Item = typename cfgfield::SectionVector<T>::Item;
      if (v.kind() != Kind::list) kindError(name, "a list", v);
      T result;
      for (const auto& item : v.asList()) result.push_back(objectFrom<Item>(item, name));
      return result;
    } else {
      return objectFrom<T>(v, name);
    }
  }
};

// A field's member type M: T (never null) or std::optional<T>.
template <class M>
struct StoredFieldOps {
  static Value toStored(const M& m) { return StoredOps<M>::toStored(m); }
  static void fromStored(M& m, const Value& v, const std::string& name) {
    if (v.isNull()) throw StoredTypeError("field " + name + " must not be null");
    m = StoredOps<M>::fromStored(v, m, name);
  }
  static bool setNull(M&) { return false; }
};

template <class T>
struct StoredFieldOps<std::optional<T>> {
  static Value toStored(const std::optional<T>& m) { return m ? StoredOps<T>::toStored(*m) : Value(); }
  static void fromStored(std::optional<T>& m, const Value& v, const std::string& name) {
    if (v.isNull()) {
      m.reset();
      return;
    }
    m = StoredOps<T>::fromStored(v, m ? *m : T{}, name);
  }
  static bool setNull(std::optional<T>& m) {
    m.reset();
    return true;
  }
};

}  // namespace cfgstored
