#pragma once
// How each field type is written into settings XML, the counterpart of the
// lenient readers in field_traits.h. A field gives zero or one element:
//   enumeration   one element with the value's name (null: the empty text,
//                 or the default's name for fields marked nullWritesDefault)
//   null          nothing
//   list          see writeList (trailing default items are dropped)
//   section       a section element named after the field
//   map           one child per entry, named after the key
//   other         one element with the value's text form
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/enum_names.h"
#include "config/field_traits.h"
#include "config/ordered_map.h"
#include "config/xml_element.h"

// Defined in field_table.h: the element of a section whose type has a table.
template <class R>
XmlElement sectionXml(const std::string& name, const R& record);

namespace cfgxml {

// Logged (and the entry left out) for a map key that is no element name.
void warnUnwritableKey(const std::string& field, const std::string& key);

template <class T>
std::string scalarText(const T& value) {
  if constexpr (std::same_as<T, std::string>) return value;
  else if constexpr (std::same_as<T, bool>) return value ? "true" : "false";
  else if constexpr (cfgfield::IntegerType<T>) return std::to_string(value);
  else if constexpr (NamedEnum<T>) return enumName(value);
  else return cfgread::textForm(cfgfield::ValueOps<T>::toJson(value));
}

template <class T>
void writeMap(std::vector<XmlElement>& out, const std::string& name, const T& map) {
  XmlElement element;
  element.name = name;
  for (const auto& [key, entry] : map) {
    std::string keyText;
    if constexpr (std::same_as<T, std::map<std::int64_t, std::string>>) keyText = std::to_string(key);
    else keyText = key;
    if (!isXmlElementName(keyText)) {
      warnUnwritableKey(name, keyText);
      continue;
    }
    element.children.push_back(XmlElement::withText(keyText, scalarText(entry)));
  }
  out.push_back(std::move(element));
}

// Trailing items equal to the default's first item are dropped (as long as
// any are left); with none left nothing is written. Section items become
// elements named after their section, other items "item" text elements.
template <class List>
void writeList(std::vector<XmlElement>& out, const std::string& name, const List& list, const List* dflt) {
  std::size_t count = list.size();
  if (dflt && !dflt->empty()) {
    const auto& first = *dflt->begin();
    while (count > 0 && cfgfield::ValueOps<std::decay_t<decltype(first)>>::equals(list[count - 1], first)) --count;
    if (count == 0) return;
  }
  XmlElement element;
  element.name = name;
  for (std::size_t i = 0; i < count; ++i) {
    using Item = std::decay_t<decltype(list[i])>;
    if constexpr (cfgfield::SectionType<Item>) {
      element.children.push_back(sectionXml(list[i].innerMapName(), list[i]));
    } else {
      element.children.push_back(XmlElement::withText("item", scalarText(static_cast<Item>(list[i])), true));
    }
  }
  out.push_back(std::move(element));
}

// A value that is present; `dflt` is the field's default when it has one.
template <class T>
void writeValue(std::vector<XmlElement>& out, const std::string& name, const T& value, const T* dflt) {
  using Ops = cfgfield::ValueOps<T>;
  if constexpr (Ops::kind == FieldKind::boolList || Ops::kind == FieldKind::textList ||
                Ops::kind == FieldKind::sectionList) {
    writeList(out, name, value, dflt);
  } else if constexpr (Ops::kind == FieldKind::section) {
    out.push_back(sectionXml(name, value));
  } else if constexpr (Ops::kind == FieldKind::boolMap || Ops::kind == FieldKind::textMap ||
                       Ops::kind == FieldKind::numberedTextMap) {
    writeMap(out, name, value);
  } else {
    out.push_back(XmlElement::withText(name, scalarText(value)));
  }
}

template <class M>
struct FieldXml {
  static void write(std::vector<XmlElement>& out, const std::string& name, const M& value, const M& dflt, bool) {
    writeValue<M>(out, name, value, &dflt);
  }
};

template <class T>
struct FieldXml<std::optional<T>> {
  static void write(std::vector<XmlElement>& out, const std::string& name, const std::optional<T>& value,
                    const std::optional<T>& dflt, bool nullWritesDefault) {
    if (!value) {
      // Enumerations always give their element.
      if constexpr (NamedEnum<T>) {
        out.push_back(XmlElement::withText(name, nullWritesDefault && dflt ? enumName(*dflt) : ""));
      }
      return;
    }
    writeValue<T>(out, name, *value, dflt ? &*dflt : nullptr);
  }
};

}  // namespace cfgxml
