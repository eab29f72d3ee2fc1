#pragma once
// Names of the application's enumerations. Values travel in keys, documents
// and messages by their name alone ("v6Only"); log lines show the
// enumeration's name, a point and the value's name ("CfgCat.identity").
// A value's index is its position and never changes: the store writes it.
//
// An enumeration takes part by specializing EnumInfo:
//   template <> struct EnumInfo<UseIp6> {
//     static constexpr std::string_view typeName = "UseIp6";
//     static constexpr std::array<std::string_view, 5> names{...};
//   };
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "config/config_error.h"
#include "helper/json.h"

template <class E>
struct EnumInfo;

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires {
  EnumInfo<E>::typeName;
  EnumInfo<E>::names;
};

template <NamedEnum E>
constexpr std::size_t enumCount() {
  return EnumInfo<E>::names.size();
}

template <NamedEnum E>
constexpr std::size_t enumIndex(E value) {
  return static_cast<std::size_t>(value);
}

template <NamedEnum E>
std::string enumName(E value) {
  return std::string(EnumInfo<E>::names.at(enumIndex(value)));
}

// "CfgCat.identity": the form for log lines.
template <NamedEnum E>
std::string enumLogText(E value) {
  return std::string(EnumInfo<E>::typeName) + "." + enumName(value);
}

// The value with exactly this name (case matters), or none.
template <NamedEnum E>
std::optional<E> enumByName(std::string_view name) {
  const auto& names = EnumInfo<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <NamedEnum E>
std::optional<E> enumByIndex(std::size_t index) {
  if (index >= enumCount<E>()) return std::nullopt;
  return static_cast<E>(index);
}

template <NamedEnum E>
Json enumToJson(E value) {
  return Json(enumName(value));
}

// The value named by a JSON text; anything else raises ConfigFormatError.
template <NamedEnum E>
E enumFromJson(const Json& json) {
  if (json.is_string()) {
    if (auto value = enumByName<E>(json.get_ref<const std::string&>())) return *value;
  }
  throw ConfigFormatError(std::string("no ") + std::string(EnumInfo<E>::typeName) + " named " + json.dump());
}
