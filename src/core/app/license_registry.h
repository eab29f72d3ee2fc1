#pragma once
// The legal notices of the libraries this build uses. A collector, added
// once per worker by addLicenses, yields the notices when the information
// page asks for them; only the main worker's registry is read.
#include <functional>
#include <string>
#include <vector>

#include "runtime/task.h"

struct LicenseEntry {
  std::vector<std::string> packages;
  std::string text;
};

class LicenseRegistry {
 public:
  using Collector = std::function<rt::Task<std::vector<LicenseEntry>>()>;
  // The calling worker's registry.
  static LicenseRegistry& instance();

  void addLicense(Collector collector) { collectors_.push_back(std::move(collector)); }
  size_t collectorCount() const { return collectors_.size(); }
  // Every collector's notices, in the order the collectors were added.
  rt::Task<std::vector<LicenseEntry>> collect() const;

 private:
  LicenseRegistry() = default;
  std::vector<Collector> collectors_;
};

// The folder of the notices: "licenses" under the assets.
std::string licensesDir();
// Adds the collector that reads every notice file of licensesDir() (one per
// library, named after it) on threads of their own, all at once.
void addLicenses();
