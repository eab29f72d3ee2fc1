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

// Processor time of the calling thread, in seconds: what the work took,
// whatever else a busy machine runs meanwhile.
inline double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The same as withinSeconds in processor time of the calling thread: large
// inputs take long enough that a busy machine would stretch wall time, not
// the work done.
template <class F>
void withinCpuSeconds(double seconds, F&& f) {
  const double start = threadCpuSeconds();
  f();
  EXPECT_LT(threadCpuSeconds() - start, seconds);
}
