#pragma once
// The start-up steps a worker has reached, in order; for diagnosis only.
#include <string>
#include <vector>

struct Timing {
  std::string name;
};

class BootTiming {
 public:
  // The calling worker's instance, made on first use.
  static BootTiming& instance();
  void setStep(const std::string& name) { steps_.push_back(Timing{name}); }
  const std::vector<Timing>& steps() const { return steps_; }

 private:
  BootTiming() = default;
  std::vector<Timing> steps_;
};
