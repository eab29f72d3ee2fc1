#pragma once
// The screens of the main window, in their fixed order (the position is
// the index the main page stores).
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "config/enum_names.h"

enum class Screen {
  calls,
  dialNumber,
  callLog,
  voicemail,
  messages,
  contacts,
  regSettings,
  telSettings,
  importExportSettings,
  syncAccountSettings,
  infoPage,
  audioSetup,
  appSettings,
  log,
  pbx,
  about,
};

template <>
struct EnumInfo<Screen> {
  static constexpr std::string_view typeName = "Screen";
  static constexpr std::array<std::string_view, 16> names{
      "calls",      "dialNumber",  "callLog",           "voicemail", "messages",   "contacts",
      "regSettings", "telSettings", "importExportSettings", "syncAccountSettings", "infoPage", "audioSetup",
      "appSettings", "log",        "pbx",               "about"};
};

// The widget name of the stand-in for a screen no view is registered for.
std::string placeholderName(Screen screen);
