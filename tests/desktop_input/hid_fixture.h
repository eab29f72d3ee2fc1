#pragma once
// A main worker on the virtual clock with the fake hidapi library
// registered as the HID platform.
#include <gtest/gtest.h>

#include <memory>

#include "fake_hidapi.h"
#include "paxel/hid.h"
#include "runtime/clock.h"
#include "worker_test_util.h"

class HidFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_hid::reset();
    rt::Clock::setInstance(clock);
    worker = std::make_unique<ScopedWorker>("main");
    ASSERT_TRUE(paxel::HidLinux::registerWith());
  }
  void TearDown() override {
    worker.reset();
    paxel::HidPlatform::setInstance(nullptr);
    rt::Clock::setInstance(std::make_shared<rt::SystemClock>());
  }

  // Moves the virtual time in steps of the 5 ms poll, letting the worker
  // run what fell due after each step.
  void advance(std::chrono::milliseconds by) {
    for (auto done = std::chrono::milliseconds(0); done < by; done += std::chrono::milliseconds(5)) {
      clock->advance(std::chrono::milliseconds(5));
      runOn(**worker, [] {});
    }
  }
  template <typename F>
  auto on(F fn) {
    return runOn(**worker, fn);
  }

  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
  std::unique_ptr<ScopedWorker> worker;
};
