#pragma once
// A retry policy of the identity section: after a failed registration or
// subscription the SIP side waits `interval` seconds, grown by `type`.
#include "config/stored_type.h"
#include "config/retry_type.h"
#include "config/section.h"

class RetryObject : public Section<RetryObject> {
 public:
  static constexpr const char* kInnerMapName = "retryObject";
  static const FieldTable<RetryObject>& fields();

  RetryType type = RetryType::static_;
  int interval = 180;  // seconds
};

// Stored type ids (fixed forever).
STORED_TYPE(RetryObject, 33)
