/*
 * Chooses at compile time how a field's C++ type is converted and compared. FieldDescriptor calls
 * FieldOps, which deals with whether the field may hold null and passes the work on to ValueOps,
 * whose constexpr branches pick the code for the type. Nested sections go on through their own
 * toMap(), fillFromMap() and equals(). No state is kept here: both readings return a new value for
 * the caller to assign, so a reading that throws leaves the field as it was.
 */
#pragma once
// How each C++ field type is converted: its kind, its JSON form, the strict
// reading of that JSON form (records' fromJson), the lenient reading of a
// document value (sections' fillFromMap) and deep comparison. A field of
// type std::optional<T> may hold null; T alone never does.
#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "config/config_error.h"
#include "config/enum_names.h"
#include "config/field_readers.h"
#include "config/fill_from_map.h"
#include "config/ordered_map.h"
#include "helper/json.h"

namespace cfgfield {

// Default construction is required because the readers below make new sections before filling
// them.
template <class T>
concept SectionType = std::is_base_of_v<FillFromMap, T> && std::default_initializable<T>;

// A value type with a JSON form of its own: toJson() and a static fromJson
// that gives none for null and throws for a malformed form.
template <class T>
concept JsonRecordType = !SectionType<T> && requires(const T& t, const Json& j) {
  { t.toJson() } -> std::convertible_to<Json>;
  { T::fromJson(j) } -> std::same_as<std::optional<T>>;
};

// bool is an integral type in C++; leaving it out keeps bool fields away from the number
// conversion.
template <class T>
concept IntegerType = std::integral<T> && !std::same_as<T, bool>;

// Matches an array of whatever length; that length is then the most items the field can take.
template <class T>
struct IsBoolArray : std::false_type {};
template <std::size_t N>
struct IsBoolArray<std::array<bool, N>> : std::true_type {};

// Item exists only in the matching specialization, so it may be named only in branches where value
// is true.
template <class T>
struct SectionVector : std::false_type {};
template <SectionType S>
struct SectionVector<std::vector<S>> : std::true_type {
  using Item = S;
};

template <class T>
struct SectionMapOf : std::false_type {};
template <SectionType S>
struct SectionMapOf<OrderedMap<S>> : std::true_type {
  using Item = S;
};

// Being noreturn, it lets callers use a checked value right after the test. The message gives the
// JSON kind of the value, not its content.
[[noreturn]] inline void typeError(const std::string& name, const char* wanted, const Json& value) {
  throw ConfigFormatError("field " + name + " wants " + wanted + ", got " + std::string(value.type_name()));
}

// Gives none when the number does not fit I, instead of letting the cast cut it off.
template <IntegerType I>
std::optional<I> narrow(std::optional<std::int64_t> value) {
  if (!value) return std::nullopt;
  if (*value < static_cast<std::int64_t>(std::numeric_limits<I>::min())) return std::nullopt;
  if (*value > 0 && static_cast<std::uint64_t>(*value) > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
    return std::nullopt;
  }
  return static_cast<I>(*value);
}

// Operations on a value that is present (T is never std::optional here).
template <class T>
struct ValueOps {
  // The first matching branch wins. A type that matches none stops the build at the static_assert,
  // which depends on T so that it fires only for such a type. A new field type needs a branch here
  // and in the conversions below.
  static constexpr FieldKind kind = [] {
    if constexpr (std::same_as<T, std::string>) return FieldKind::text;
    else if constexpr (std::same_as<T, bool>) return FieldKind::boolean;
    else if constexpr (IntegerType<T>) return FieldKind::integer;
    else if constexpr (NamedEnum<T>) return FieldKind::enumeration;
    else if constexpr (IsBoolArray<T>::value) return FieldKind::boolList;
    else if constexpr (std::same_as<T, std::vector<std::string>>) return FieldKind::textList;
    else if constexpr (std::same_as<T, OrderedMap<bool>>) return FieldKind::boolMap;
    else if constexpr (std::same_as<T, OrderedMap<std::string>>) return FieldKind::textMap;
    else if constexpr (std::same_as<T, std::map<std::int64_t, std::string>>) return FieldKind::numberedTextMap;
    else if constexpr (SectionType<T>) return FieldKind::section;
    else if constexpr (SectionVector<T>::value) return FieldKind::sectionList;
    else if constexpr (SectionMapOf<T>::value) return FieldKind::sectionMap;
    else if constexpr (JsonRecordType<T>) return FieldKind::record;
    else static_assert(sizeof(T) == 0, "field type without conversion");
  }();

  static Json toJson(const T& value) {
    if constexpr (NamedEnum<T>) {
      return enumToJson(value);
    } else if constexpr (IsBoolArray<T>::value) {
      return Json(std::vector<bool>(value.begin(), value.end()));
    } else if constexpr (std::same_as<T, OrderedMap<bool>> || std::same_as<T, OrderedMap<std::string>>) {
      Json map = Json::object();
      for (const auto& [key, entry] : value) map[key] = entry;
      return map;
    } else if constexpr (std::same_as<T, std::map<std::int64_t, std::string>>) {
      // JSON keys are texts: the numbers in decimal.
      Json map = Json::object();
      for (const auto& [key, entry] : value) map[std::to_string(key)] = entry;
      return map;
    } else if constexpr (SectionType<T>) {
      return value.toMap();
    } else if constexpr (SectionVector<T>::value) {
      Json list = Json::array();
      for (const auto& item : value) list.push_back(item.toMap());
      return list;
    } else if constexpr (SectionMapOf<T>::value) {
      Json map = Json::object();
      for (const auto& [key, entry] : value) map[key] = entry.toMap();
      return map;
    } else if constexpr (JsonRecordType<T>) {
      return value.toJson();
    } else {
      // Left for texts, bools, integers and text lists, which Json takes directly.
      return Json(value);
    }
  }

  // The strict reading of a JSON form; `dflt` is the value the field held.
  static T fromJson(const Json& json, const T& dflt, const std::string& name) {
    if constexpr (std::same_as<T, std::string>) {
      if (!json.is_string()) typeError(name, "a text", json);
      return json.get<std::string>();
    } else if constexpr (std::same_as<T, bool>) {
      if (!json.is_boolean()) typeError(name, "a bool", json);
      return json.get<bool>();
    } else if constexpr (IntegerType<T>) {
      if (!json.is_number_integer()) typeError(name, "an integer", json);
      // The kind is already checked, so only the range can fail here, for instance 70000 for a
      // 16-bit field or an unsigned number above INT64_MAX.
      auto value = narrow<T>(cfgread::readInt(json, std::nullopt));
      if (!value) typeError(name, "an integer in range", json);
      return *value;
    } else if constexpr (NamedEnum<T>) {
      // An unknown name raises the error inside enumFromJson(), whose message names the
      // enumeration and not the field.
      return enumFromJson<T>(json);
    } else if constexpr (IsBoolArray<T>::value) {
      // A shorter list is accepted: [true] for three elements sets the first and keeps the other
      // two from the value the field held. A longer one is an error, whereas consume() logs a
      // warning and drops the surplus.
      if (!json.is_array() || json.size() > dflt.size()) typeError(name, "a list of bools", json);
      T result = dflt;
      for (std::size_t i = 0; i < json.size(); ++i) result[i] = ValueOps<bool>::fromJson(json[i], false, name);
      return result;
    } else if constexpr (std::same_as<T, std::vector<std::string>>) {
      if (!json.is_array()) typeError(name, "a list of texts", json);
      T result;
      for (const auto& item : json) result.push_back(ValueOps<std::string>::fromJson(item, {}, name));
      return result;
    } else if constexpr (std::same_as<T, OrderedMap<bool>> || std::same_as<T, OrderedMap<std::string>>) {
      if (!json.is_object()) typeError(name, "a map", json);
      using V = std::conditional_t<std::same_as<T, OrderedMap<bool>>, bool, std::string>;
      T result;
      for (auto it = json.begin(); it != json.end(); ++it) result.set(it.key(), ValueOps<V>::fromJson(it.value(), V{}, name));
      return result;
    } else if constexpr (std::same_as<T, std::map<std::int64_t, std::string>>) {
      return numberedMap(json, name, false);
    } else if constexpr (SectionType<T>) {
      // The filling starts from a new T, so nothing of the section the field held is carried over;
      // dflt plays no part.
      T section;
      section.fillFromMap(json);
      return section;
    } else if constexpr (SectionVector<T>::value) {
      if (!json.is_array()) typeError(name, "a list", json);
      T result;
      for (const auto& item : json) result.push_back(ValueOps<typename SectionVector<T>::Item>::fromJson(item, {}, name));
      return result;
    } else if constexpr (SectionMapOf<T>::value) {
      if (!json.is_object()) typeError(name, "a map", json);
      T result;
      for (auto it = json.begin(); it != json.end(); ++it) {
        result.set(it.key(), ValueOps<typename SectionMapOf<T>::Item>::fromJson(it.value(), {}, name));
      }
      return result;
    } else if constexpr (JsonRecordType<T>) {
      auto value = T::fromJson(json);
      if (!value) typeError(name, "a map", json);
      return *value;
    }
  }

  // The lenient reading of one document value. `dflt` is the field's default
  // (null only for a field that may hold null); the result is null only when
  // the default is.
  static std::optional<T> consume(const Json& value, const std::optional<T>& dflt, const std::string& name) {
    if constexpr (std::same_as<T, std::string>) {
      // The default plays no part for a text: the number 42 gives "42" and an empty map the empty
      // text.
      return cfgread::readText(value);
    } else if constexpr (std::same_as<T, bool>) {
      return cfgread::readBool(value, dflt);
    } else if constexpr (IntegerType<T>) {
      // Passing nullopt as the default lets the one test below catch both an unreadable text and a
      // number outside T's range.
      auto read = narrow<T>(cfgread::readInt(value, std::nullopt));
      return read ? read : dflt;
    } else if constexpr (NamedEnum<T>) {
      // Exactly a value's name; anything else leaves the default.
      if (auto named = enumByName<T>(cfgread::textForm(value))) return named;
      return dflt;
    } else if constexpr (IsBoolArray<T>::value) {
      return readBoolArray(value, *dflt, name);
    } else if constexpr (std::same_as<T, std::vector<std::string>>) {
      auto items = cfgread::fixListsFromXml(value);
      // An empty list therefore cannot clear the field.
      if (items.empty()) return dflt;
      // Items overlay the default by position: x, y over a default of a, b, c gives x, y, c, and a
      // fourth item would be appended.
      T target = dflt ? *dflt : T{};
      for (std::size_t i = 0; i < items.size(); ++i) {
        std::string text = cfgread::readText(items[i]);
        if (i < target.size()) target[i] = std::move(text);
        else target.push_back(std::move(text));
      }
      return target;
    } else if constexpr (std::same_as<T, OrderedMap<bool>>) {
      if (!value.is_object()) return dflt;
      // An empty map keeps the default, and becomes an empty map only where the default is null.
      if (value.empty()) return dflt ? dflt : std::optional<T>(T{});
      // A map with entries replaces the default as a whole, and entries that are no bool are
      // dropped: {"a": "true", "b": "x"} gives only a.
      T result;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (auto flag = cfgread::readBool(it.value(), std::nullopt)) result.set(it.key(), *flag);
      }
      return result;
    } else if constexpr (std::same_as<T, OrderedMap<std::string>>) {
      // Stricter than the bool map: a value that is no map, or an entry such as the number 5,
      // raises an error that names the key. An empty map does clear the field, since the default
      // is not used.
      if (!value.is_object()) typeError(name, "a map", value);
      T result;
      for (auto it = value.begin(); it != value.end(); ++it) {
        Json entry = cfgread::unwrapEntry(it.value());
        if (!entry.is_string()) typeError(name + "." + it.key(), "a text", entry);
        result.set(it.key(), entry.get<std::string>());
      }
      return result;
    } else if constexpr (std::same_as<T, std::map<std::int64_t, std::string>>) {
      return numberedMap(value, name, true);
    } else if constexpr (SectionType<T>) {
      // A new default section filled from the value replaces the field's
      // section; it is not merged into it.
      if (!dflt) return std::nullopt;
      // The default belongs to another record and is const, so a copy is filled.
      T section = *dflt;
      section.fillFromMap(value);
      return section;
    } else if constexpr (SectionVector<T>::value) {
      return readSectionList(value, name);
    } else if constexpr (SectionMapOf<T>::value) {
      if (!value.is_object()) typeError(name, "a map", value);
      // Entries of the default do not survive; the result has just the document's keys, each item
      // filled from a newly made section.
      T result;
      for (auto it = value.begin(); it != value.end(); ++it) {
        typename SectionMapOf<T>::Item item;
        item.fillFromMap(it.value());
        result.set(it.key(), std::move(item));
      }
      return result;
    } else if constexpr (JsonRecordType<T>) {
      // Null is settled here because T::fromJson() would give none for it, which a field that must
      // hold a value refuses.
      if (value.is_null()) return dflt;
      return T::fromJson(value);
    }
  }

  static bool equals(const T& a, const T& b) {
    if constexpr (SectionType<T>) {
      return a.equals(b);
    } else if constexpr (SectionVector<T>::value) {
      // Order counts: the same sections at other positions make the lists unequal.
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!a[i].equals(b[i])) return false;
      }
      return true;
    } else if constexpr (JsonRecordType<T>) {
      // Comparing the JSON forms spares T an operator==; whatever toJson() leaves out does not
      // count as a difference.
      return a.toJson() == b.toJson();
    } else {
      return a == b;
    }
  }

 private:
  static T readBoolArray(const Json& value, const T& dflt, const std::string& name) {
    auto items = cfgread::fixListsFromXml(value);
    if (items.empty()) return dflt;
    // Positions after the last item keep the default's elements.
    T target = dflt;
    // An item that is no bool takes the default's first element, whatever its own position: with a
    // default of true, false, false the items "x", "x" give true, true, false. As this is always a
    // value, readBool() below cannot return none and may be dereferenced.
    const bool elementDefault = dflt.empty() ? false : dflt.front();
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Five items for three elements fill all three; the break keeps the warning to one per list.
      if (i >= target.size()) {
        cfgread::warnListFull(name, target.size());
        break;
      }
      target[i] = *cfgread::readBool(items[i], elementDefault);
    }
    return target;
  }

  static T readSectionList(const Json& value, const std::string& name) {
    using Item = typename SectionVector<T>::Item;
    T result;
    std::vector<Json> items;
    if (value.is_array()) {
      // The JSON form of the list (what toMap gives) reads back as well.
      items.assign(value.begin(), value.end());
    } else if (value.is_object()) {
      // An instance is needed to ask for the name under which the items are nested. Other keys of
      // the map are ignored.
      const Item probe;
      auto it = value.find(probe.innerMapName());
      if (it != value.end()) {
        // Repeated child elements arrive as a list, a single one as a map. A missing or null entry
        // gives an empty list, and a scalar raises the error.
        if (it->is_array()) items.assign(it->begin(), it->end());
        else if (it->is_object()) items.push_back(*it);
        else if (!it->is_null()) typeError(name, "a map of items", *it);
      }
    } else {
      typeError(name, "a map", value);
    }
    for (const auto& item : items) {
      // Each item starts from a new section, and the field's default list is not consulted.
      Item element;
      element.fillFromMap(item);
      result.push_back(std::move(element));
    }
    return result;
  }

  // Serves both readings: the lenient one sets unwrap to accept "#cdata" maps and empty maps as
  // texts, the strict one takes plain texts only. A bad key or entry throws in either case.
  static std::map<std::int64_t, std::string> numberedMap(const Json& json, const std::string& name, bool unwrap) {
    if (!json.is_object()) typeError(name, "a map", json);
    std::map<std::int64_t, std::string> result;
    for (auto it = json.begin(); it != json.end(); ++it) {
      // The key is wrapped as a JSON text to reuse readInt(), so "007" gives 7 and "x" is refused.
      auto number = cfgread::readInt(Json(it.key()), std::nullopt);
      if (!number) throw ConfigFormatError("field " + name + " wants integer keys, got '" + it.key() + "'");
      Json entry = unwrap ? cfgread::unwrapEntry(it.value()) : it.value();
      if (!entry.is_string()) typeError(name + "." + it.key(), "a text", entry);
      // Keys that mean the same number, such as "7" and "+7", share one entry, and the later one
      // wins.
      result[*number] = entry.get<std::string>();
    }
    return result;
  }
};

// A field's member type M: T (never null) or std::optional<T>.
template <class M>
struct FieldOps {
  using Value = M;
  static constexpr bool nullable = false;
  static constexpr FieldKind kind = ValueOps<M>::kind;
  static bool isNull(const M&) { return false; }
  static Json toJson(const M& m) { return ValueOps<M>::toJson(m); }
  static M fromJson(const Json& json, const M& current, const std::string& name) {
    // ValueOps expects a value that is present, so null is refused before it is called.
    if (json.is_null()) typeError(name, "a value", json);
    return ValueOps<M>::fromJson(json, current, name);
  }
  static M consume(const Json& value, const M& dflt, const std::string& name) {
    auto result = ValueOps<M>::consume(value, dflt, name);
    // The default is present here, so consume() should give a value too; the test guards the
    // dereference below.
    if (!result) typeError(name, "a value", value);
    return std::move(*result);
  }
  static bool equals(const M& a, const M& b) { return ValueOps<M>::equals(a, b); }
};

// Chosen over the general template for optional members, so ValueOps gets the inner type and never
// the optional itself.
template <class T>
struct FieldOps<std::optional<T>> {
  using Value = T;
  static constexpr bool nullable = true;
  static constexpr FieldKind kind = ValueOps<T>::kind;
  static bool isNull(const std::optional<T>& m) { return !m.has_value(); }
  static Json toJson(const std::optional<T>& m) { return m ? ValueOps<T>::toJson(*m) : Json(nullptr); }
  static std::optional<T> fromJson(const Json& json, const std::optional<T>& current, const std::string& name) {
    if (json.is_null()) return std::nullopt;
    // A field that is null now has no current value to lend, so a new T stands in. This matters
    // for bool arrays, where positions the list does not reach then become false.
    return ValueOps<T>::fromJson(json, current ? *current : T{}, name);
  }
  static std::optional<T> consume(const Json& value, const std::optional<T>& dflt, const std::string& name) {
    // A text field that may hold null keeps a document's null as null, so
    // the JSON form reads back unchanged (a text that must not be null reads
    // it as "null").
    if constexpr (std::same_as<T, std::string>) {
      if (value.is_null()) return std::nullopt;
    }
    // For other types null is left to ValueOps: an optional integer or bool takes its default,
    // which may itself be null.
    return ValueOps<T>::consume(value, dflt, name);
  }
  static bool equals(const std::optional<T>& a, const std::optional<T>& b) {
    // Two nulls are equal, and null differs from every present value, the empty text included.
    if (!a || !b) return !a && !b;
    return ValueOps<T>::equals(*a, *b);
  }
};

}  // namespace cfgfield
