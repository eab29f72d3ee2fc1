#pragma once
// Text-message options ("messaging").
#include "config/section.h"

class Messaging : public Section<Messaging> {
 public:
  static constexpr const char* kInnerMapName = "messaging";
  static const FieldTable<Messaging>& fields();

  bool sendTypingIndication = true;
};
