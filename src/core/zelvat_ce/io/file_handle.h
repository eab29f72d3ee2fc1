#pragma once
// A POSIX file descriptor owned by one object, and the few blocking calls the
// backend needs; every failure becomes a FileSystemError naming the path.
#include <cstdint>
#include <string>
#include <vector>

namespace zelvat {

class FileHandle {
 public:
  FileHandle() = default;
  FileHandle(const std::string& path, int flags, int mode = 0644);
  ~FileHandle() { close(); }
  FileHandle(FileHandle&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  FileHandle& operator=(FileHandle&& o) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  void close();

  int64_t length() const;
  // Reads up to n bytes at the position; returns how many were read (0 at the end).
  size_t readAt(uint8_t* into, size_t n, int64_t position) const;
  void writeAllAt(const uint8_t* bytes, size_t n, int64_t position) const;
  void truncate(int64_t length) const;
  void sync() const;
  // Exclusive whole-file lock that fails at once when another holder has it.
  void lockExclusiveNonBlocking() const;

 private:
  int fd_ = -1;
  std::string path_;
};

[[noreturn]] void throwFileSystemError(const std::string& what, const std::string& path, int errorNumber);
std::vector<uint8_t> readWholeFile(const std::string& path);
// Makes a rename or new file in the directory durable.
void syncDirectory(const std::string& directory);

}  // namespace zelvat
