#pragma once
// The text form of log records: the line layout, the time stamp and the
// colours of the console echo.
#include <chrono>
#include <string>
#include <vector>

#include "helper/data_types.h"
#include "logging/logger.h"

namespace logging {

// Local time as "2024-03-05 14:07:09.512", with three more digits of
// microseconds when they are not zero ("2024-03-05 14:07:09.512301").
std::string formatLogTime(std::chrono::system_clock::time_point time);

// The lines of one record: the main line with the worker prefix, then an
// error line and a stack-trace line when the record carries them.
std::vector<std::string> recordLines(IsolateId worker, const LogRecord& record);

// The line as the console shows it: INFO, WARNING and SEVERE on coloured
// backgrounds, every other level after a colour reset.
std::string consoleLine(Level level, const std::string& line);

// Length of a UTF-8 text in UTF-16 code units: the unit in which the log
// buffer is measured.
std::size_t utf16Length(const std::string& text);

}  // namespace logging
