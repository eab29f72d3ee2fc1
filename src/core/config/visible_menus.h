#pragma once
// Which entries the navigation sidebar offers; an entry shows only while its
// flag is true (null hides it).
#include "config/stored_type.h"
#include <optional>

#include "config/section.h"

class VisibleMenus : public Section<VisibleMenus> {
 public:
  static constexpr const char* kInnerMapName = "visibleMenus";
  static const FieldTable<VisibleMenus>& fields();

  std::optional<bool> contacts = true;
  std::optional<bool> callLog = true;  // false clears the call log and stops recording
  std::optional<bool> messages = true;
  std::optional<bool> voicemail = true;
  std::optional<bool> settings = true;  // false hides every settings entry
  std::optional<bool> editContacts = true;
  std::optional<bool> identitySettings = true;
  std::optional<bool> telephonySettings = true;
  std::optional<bool> accountSettings = true;
  std::optional<bool> importExportSettings = true;
  std::optional<bool> loggingSettings = true;
  std::optional<bool> infoSettings = true;
  std::optional<bool> audioSettings = true;
  std::optional<bool> appSettings = true;
  std::optional<bool> exitButton = true;
  std::optional<bool> pbxSettings = true;
  std::optional<bool> about = true;
  std::optional<bool> help = true;
};

// Stored type ids (fixed forever).
STORED_TYPE(VisibleMenus, 23)
