#pragma once
// The process's resident memory and its peak, for tests and benches that
// bound what an input costs.
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <string>

// From now on the peak starts at what the process holds now.
inline void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A memory figure of /proc/self/status ("VmHWM", "VmRSS") in KiB; 0 when
// the line is missing.
inline std::size_t statusMemoryKb(const char* field) {
  const std::string prefix = std::string(field) + ":";
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(prefix, 0) == 0) return std::strtoul(line.c_str() + prefix.size(), nullptr, 10);
  }
  return 0;
}

// The peak resident memory (VmHWM) in KiB.
inline std::size_t peakMemoryKb() { return statusMemoryKb("VmHWM"); }

// The resident memory now (VmRSS) in KiB.
inline std::size_t residentMemoryKb() { return statusMemoryKb("VmRSS"); }
