#pragma once
// The process's peak resident memory, for tests and benches that bound what
// an input costs.
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <string>

// From now on the peak starts at what the process holds now.
inline void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The peak resident memory (VmHWM) in KiB.
inline std::size_t peakMemoryKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoul(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}
