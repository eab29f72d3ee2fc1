#pragma once
// Errors of the storage engine. ZelvatError is the engine's own failure; the
// other kinds mirror the general error classes a caller may want to tell apart
// (a read past the end, bad UTF-8, an operation a backend does not support).
#include <stdexcept>
#include <string>

namespace zelvat {

class ZelvatError : public std::runtime_error {
 public:
  explicit ZelvatError(const std::string& message)
      : std::runtime_error("ZelvatError: " + message), message_(message) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// Reading past the available bytes, or a position outside the valid range.
class RangeError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

// Malformed UTF-8 in a key or a text value.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An operation a backend cannot perform, or a number that cannot become an integer.
class UnsupportedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failed file-system call; the text holds the call, the path and the reason.
class FileSystemError : public std::runtime_error {
 public:
  FileSystemError(const std::string& what, int errorNumber)
      : std::runtime_error(what), errorNumber_(errorNumber) {}
  int errorNumber() const { return errorNumber_; }

 private:
  int errorNumber_;
};

}  // namespace zelvat
