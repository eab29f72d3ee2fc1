#pragma once
// Appends texts to a log file, one after the other, each finished before the
// next begins. Log files may hold numbers and names, so a file is created
// readable and writable by its owner only (and an older file is narrowed to
// that when it is opened).
#include <string>

namespace logging {

class LogFileWriter {
 public:
  // Opens the file for appending, keeping what it holds. Throws
  // std::system_error when it cannot be opened.
  explicit LogFileWriter(const std::string& path);
  ~LogFileWriter();
  LogFileWriter(const LogFileWriter&) = delete;
  LogFileWriter& operator=(const LogFileWriter&) = delete;

  // Throws std::system_error when the text cannot be written whole.
  void append(const std::string& text);

 private:
  int fd_ = -1;
};

// Writes `content` into the file at `path`, replacing what it holds, with
// owner-only permissions. Throws std::system_error.
void writeOwnerOnlyFile(const std::string& path, const std::string& content);

}  // namespace logging
