#pragma once
// A file held in memory only (memfd): nothing of it is left on any file
// system, also when the process is killed. The stack opens it by its path
// under /proc/self/fd.
#include <string>

namespace pjw {

class MemoryFile {
 public:
  MemoryFile() = default;
  // `name` shows only in /proc; empty `path()` when no memory file could be made.
  MemoryFile(const char* name, const std::string& bytes);
  ~MemoryFile();
  MemoryFile(MemoryFile&& other) noexcept;
  MemoryFile& operator=(MemoryFile&& other) noexcept;
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  bool valid() const { return fd_ >= 0; }
  // "/proc/self/fd/<n>": each open of it reads the bytes from the start.
  const std::string& path() const { return path_; }

 private:
  void close();
  int fd_ = -1;
  std::string path_;
};

}  // namespace pjw
