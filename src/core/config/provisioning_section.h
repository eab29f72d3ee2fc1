#pragma once
// The provisioning credentials ("provisioning"): with both set, provisioning
// by credentials runs again after start.
#include "config/stored_type.h"
#include <string>

#include "config/section.h"

class Provisioning : public Section<Provisioning> {
 public:
  static constexpr const char* kInnerMapName = "provisioning";
  static const FieldTable<Provisioning>& fields();

  std::string username;
  std::string password;
  bool rememberMe = false;
};

// Stored type ids (fixed forever).
STORED_TYPE(Provisioning, 11)
