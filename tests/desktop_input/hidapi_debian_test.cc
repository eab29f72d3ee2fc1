// Debian's hidapi (hidraw back end) on a machine without HID devices, and
// a library that is not there.
#include <gtest/gtest.h>

#include <filesystem>

#include "paxel/hid.h"
#include "worker_test_util.h"

namespace {

TEST(HidapiDebian, ListsNothingAndExitsTheLibrary) {
  ScopedWorker worker("main");
  ASSERT_TRUE(paxel::HidLinux::registerWith()) << "libhidapi-hidraw0 is not installed";
  // The exit check runs hid_exit after the listing; a second listing shows
  // the library initialises itself again.
  for (int round = 0; round < 2; ++round) {
    auto devices = runOn(*worker, [] { return paxel::Hid::getDevices(); });
    if (!std::filesystem::exists("/dev/hidraw0")) {
      EXPECT_TRUE(devices.empty());
    }
  }
  paxel::HidPlatform::setInstance(nullptr);
}

TEST(HidapiDebian, MissingLibraryLeavesHidOff) {
  ScopedWorker worker("main");
  paxel::HidPlatform::setInstance(nullptr);
  EXPECT_FALSE(paxel::HidLinux::registerWith("libhidapi-not-there.so.0"));
  EXPECT_EQ(paxel::HidPlatform::instance(), nullptr);
  EXPECT_THROW(runOn(*worker, [] { return paxel::Hid::getDevices(); }), std::logic_error);
}

}  // namespace
