#include "logging/log_line.h"

#include <time.h>

#include <cstdio>

namespace logging {

std::string formatLogTime(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto sinceEpoch = duration_cast<microseconds>(time.time_since_epoch());
  auto secs = floor<seconds>(sinceEpoch);
  long micros = static_cast<long>((sinceEpoch - secs).count());
  time_t t = static_cast<time_t>(secs.count());
  struct tm local {};
  localtime_r(&t, &local);
  char buf[128];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(micros / 1000));
  std::string text = buf;
  if (micros % 1000 != 0) {
    std::snprintf(buf, sizeof buf, "%03d", static_cast<int>(micros % 1000));
    text += buf;
  }
  return text;
}

std::vector<std::string> recordLines(IsolateId worker, const LogRecord& record) {
  const std::string level = levelName(record.level);
  const std::string time = formatLogTime(record.time);
  std::vector<std::string> lines;
  lines.push_back(std::string("[") + isolateIdName(worker) + "] " + level + " " + time + "  " + record.loggerName +
                  " " + record.message);
  if (record.error) lines.push_back(level + " " + time + " " + record.loggerName + " " + *record.error);
  if (record.stackTrace) lines.push_back(*record.stackTrace);
  return lines;
}

std::string consoleLine(Level level, const std::string& line) {
  constexpr const char* kReset = "\x1b[49m\x1b[0m";
  switch (level) {
    case Level::SEVERE: return "\x1b[48;5;210m\x1b[30m" + line + kReset;
    case Level::WARNING: return "\x1b[103m\x1b[30m" + line + kReset;
    case Level::INFO: return "\x1b[102m\x1b[30m" + line + kReset;
    default: return kReset + line;
  }
}

std::size_t utf16Length(const std::string& text) {
  std::size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += c >= 0xF0 ? 2 : 1;        // four-byte sequences are surrogate pairs
  }
  return units;
}

}  // namespace logging
