#pragma once
// For loops that wait awake for another thread: tells the core this is a
// wait loop (saves power, yields to a sibling hyperthread).
#include <thread>

namespace rt {

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#else
  std::this_thread::yield();
#endif
}

}  // namespace rt
