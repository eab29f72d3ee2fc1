/*
 * Gathers legal notices by running the collectors registered on the calling worker and joining
 * their entries. addLicenses registers only the function, so no file is touched until collect runs
 * it.
 */
#include "app/license_registry.h"

#include <algorithm>
#include <filesystem>

#include "helper/file_helper.h"
#include "logging/logger.h"
#include "runtime/async.h"

namespace {
const logging::Logger kLog("LicenseHelper");

rt::Task<std::vector<LicenseEntry>> readNotices() {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // With the error code passed, a folder that cannot be opened gives an empty list, not an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(licensesDir(), ec)) {
    if (entry.is_regular_file() && entry.path().extension() == ".txt") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<rt::Task<std::optional<std::string>>> reads;
  for (const auto& file : files) {
    auto path = file.string();
    // The path is captured by value, so each read owns its copy.
    reads.push_back(rt::runBlocking([path] { return readTextFile(path); }));
  }
  std::vector<LicenseEntry> out;
  for (size_t i = 0; i < files.size(); i++) {
    // Awaiting in list order keeps the notices sorted by path, whichever read ends first.
    std::optional<std::string> text = co_await reads[i];
    if (text) {
      out.push_back(LicenseEntry{{files[i].stem().string()}, std::move(*text)});
    } else {
      kLog.warning("notice not readable: " + files[i].string());
    }
  }
  co_return out;
}
}  // namespace

LicenseRegistry& LicenseRegistry::instance() {
  thread_local LicenseRegistry registry;
  return registry;
}

rt::Task<std::vector<LicenseEntry>> LicenseRegistry::collect() const {
  std::vector<LicenseEntry> all;
  // A copy, because a collector added during an await could invalidate the iteration.
  auto collectors = collectors_;
  for (const auto& collector : collectors) {
    auto collecting = collector();
    auto some = co_await collecting;
    all.insert(all.end(), some.begin(), some.end());
  }
  co_return all;
}

std::string licensesDir() { return (std::filesystem::path(SOFTPHONE_DEFAULT_ASSETS_DIR) / "licenses").string(); }

void addLicenses() { LicenseRegistry::instance().addLicense(readNotices); }
