#pragma once
// Small value types the main page hands to its screens.
#include <array>
#include <optional>
#include <string_view>

#include "config/enum_names.h"

// The tab the dial screen opens with.
enum class LastDialScreenTab { keyboard, last, contacts };

template <>
struct EnumInfo<LastDialScreenTab> {
  static constexpr std::string_view typeName = "LastDialScreenTab";
  static constexpr std::array<std::string_view, 3> names{"keyboard", "last", "contacts"};
};

// The stored index of the tab used last: absent gives contacts (index 2),
// 0..2 their tab, anything else contacts.
LastDialScreenTab dialScreenTabFromIndex(std::optional<int> index);

// The section the telephony settings page opens.
enum class OpenTelSection { none, incomingCalls, outgoingCalls, forwarding, groupLogin };

template <>
struct EnumInfo<OpenTelSection> {
  static constexpr std::string_view typeName = "OpenTelSection";
  static constexpr std::array<std::string_view, 5> names{"none", "incomingCalls", "outgoingCalls", "forwarding",
                                                         "groupLogin"};
};
