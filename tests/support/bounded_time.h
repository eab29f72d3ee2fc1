#pragma once
// Fails the test when `f` takes `seconds` or longer (hostile-input checks).
#include <gtest/gtest.h>

#include <chrono>

template <class F>
void withinSeconds(double seconds, F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took.count(), seconds);
}
