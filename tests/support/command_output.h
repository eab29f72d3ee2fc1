#pragma once
// What a shell command prints on stdout (empty when it cannot start).
#include <array>
#include <cstdio>
#include <memory>
#include <string>

inline std::string commandOutput(const std::string& command) {
  std::array<char, 256> buf{};
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return out;
  while (fgets(buf.data(), buf.size(), pipe.get())) out += buf.data();
  return out;
}
