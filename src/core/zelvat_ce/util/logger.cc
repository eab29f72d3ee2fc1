#include "zelvat_ce/util/logger.h"

#include <cstdio>

namespace zelvat {

std::atomic<LoggerLevel> Logger::level{LoggerLevel::info};
std::function<void(const std::string&)> Logger::output;

namespace {
void print(const std::string& message) {
  if (Logger::output) {
    Logger::output(message);
    return;
  }
  std::fprintf(stderr, "%s\n", message.c_str());
}
}  // namespace

void Logger::e(const std::string& message) {
  if (level <= LoggerLevel::error) print(message);
}

void Logger::w(const std::string& message) {
  if (level <= LoggerLevel::warn) print(message);
}

void Logger::i(const std::string& message) {
  if (level <= LoggerLevel::info) print(message);
}

}  // namespace zelvat
