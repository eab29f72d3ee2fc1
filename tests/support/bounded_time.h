#pragma once
// Fails the test when `f` takes `seconds` or longer (hostile-input checks).
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>

template <class F>
void withinSeconds(double seconds, F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took.count(), seconds);
}

// The same in processor time of the calling thread: large inputs take long
// enough that a busy machine would stretch wall time, not the work done.
template <class F>
void withinCpuSeconds(double seconds, F&& f) {
  auto now = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  };
  const double start = now();
  f();
  EXPECT_LT(now() - start, seconds);
}
