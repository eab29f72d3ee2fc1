#pragma once
// The start-up steps a worker has reached, in order, with the time each
// was reached; for diagnosis only. Each step is also logged at INFO
// ("boot step <name>") on "BootTiming".
#include <string>
#include <vector>

#include "runtime/clock.h"

struct Timing {
  std::string name;
  rt::TimePoint at;
};

class BootTiming {
 public:
  // The calling worker's instance, made on first use.
  static BootTiming& instance();
  void setStep(const std::string& name);
  const std::vector<Timing>& steps() const { return steps_; }

 private:
  BootTiming() = default;
  std::vector<Timing> steps_;
};
