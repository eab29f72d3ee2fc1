#pragma once
// Telephony options ("telephony").
#include "config/stored_type.h"
#include <optional>

#include "config/section.h"

class Telephony : public Section<Telephony> {
 public:
  static constexpr const char* kInnerMapName = "telephony";
  static const FieldTable<Telephony>& fields();

  bool signalCallWaiting = true;
  std::optional<bool> callAnonymous = false;
  std::optional<bool> dialWithoutCheck = false;  // null counts as false
  std::optional<bool> ringThroughApp = false;
};

// Stored type ids (fixed forever).
STORED_TYPE(Telephony, 22)
