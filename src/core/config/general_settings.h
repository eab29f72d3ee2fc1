#pragma once
// Application behaviour ("generalSettings").
#include "config/stored_type.h"
#include <optional>
#include <string>

#include "config/section.h"

enum class ContactSortOrder { firstname, lastname };

class GeneralSettings : public Section<GeneralSettings> {
 public:
  static constexpr const char* kInnerMapName = "generalSettings";
  static const FieldTable<GeneralSettings>& fields();

  bool reportSentry = false;  // crash reports are sent only while set
  bool askForSentry = true;
  bool exitToTray = false;
  bool startHidden = false;
  bool autoStart = false;
  std::optional<bool> userWantsBackgroundOptimization = false;
  std::optional<bool> userInformedOfVendorRestrictions = false;
  std::optional<bool> logPjToFile = false;
  std::optional<bool> focusWindowOnIncomingCall = false;
  std::optional<std::string> sortContactsBy;  // "firstname" or "lastname"; null by default
  std::optional<bool> logToFile = false;
  std::optional<bool> appAlwaysOnTop = false;

  // Exactly "lastname" sorts by last name; null and any other text by first.
  ContactSortOrder contactSortOrder() const {
    return sortContactsBy == "lastname" ? ContactSortOrder::lastname : ContactSortOrder::firstname;
  }
};

// Stored type ids (fixed forever).
STORED_TYPE(GeneralSettings, 24)
