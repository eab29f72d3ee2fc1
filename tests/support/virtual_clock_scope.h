#pragma once
// Installs a virtual clock for the test's scope (before its workers start)
// and the system clock again afterwards.
#include <memory>

#include "runtime/clock.h"

class VirtualClockScope {
 public:
  VirtualClockScope() : clock(std::make_shared<rt::VirtualClock>()) { rt::Clock::setInstance(clock); }
  ~VirtualClockScope() { rt::Clock::setInstance(std::make_shared<rt::SystemClock>()); }
  std::shared_ptr<rt::VirtualClock> clock;
};
