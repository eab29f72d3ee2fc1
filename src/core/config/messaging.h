#pragma once
// Text-message options ("messaging").
#include "config/stored_type.h"
#include "config/section.h"

class Messaging : public Section<Messaging> {
 public:
  static constexpr const char* kInnerMapName = "messaging";
  static const FieldTable<Messaging>& fields();

  bool sendTypingIndication = true;
};

// Stored type ids (fixed forever).
STORED_TYPE(Messaging, 30)
