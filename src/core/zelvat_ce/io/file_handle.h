#pragma once
// A POSIX file descriptor owned by one object, and the few blocking calls the
// backend needs; every failure becomes a FileSystemError naming the path.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace zelvat {

class FileHandle {
 public:
  FileHandle() = default;
  // New files are private to the user: box files hold call logs and messages.
  FileHandle(const std::string& path, int flags, int mode = 0600);
  // The same for a file that must be a regular file: a symbolic link is not
  // followed and nothing else blocks the open (a FIFO), and whatever is not a
  // regular file is refused with a ZelvatError, untouched. `what` names the
  // file in the error ("box file").
  static FileHandle regular(const std::string& path, int flags, const char* what);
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
  // The parts one after another from `position`, with as few calls as the
  // system allows (pwritev).
  void writeAllAt(std::vector<std::span<const uint8_t>> parts, int64_t position) const;
  void truncate(int64_t length) const;
  void sync() const;
  // The data and what is needed to read it back (the length), not the times.
  void syncData() const;
  // Exclusive whole-file lock that fails at once when another holder has it.
  void lockExclusiveNonBlocking() const;
  // Takes group and other access away (files made by older versions were 0644).
  void makePrivate() const;

 private:
  int fd_ = -1;
  std::string path_;
};

[[noreturn]] void throwFileSystemError(const std::string& what, const std::string& path, int errorNumber);
// Refuses with a ZelvatError, touching nothing, a path that is there but is
// a symbolic link or no regular file (a FIFO would block whoever opens it,
// a device node would take writes that never come back, a compaction would
// replace a link by a file and leave the link's target with old bytes).
// Nothing at the path is fine: the file is made.
void requireRegularFileOrNothing(const std::string& path, const char* what);
std::vector<uint8_t> readWholeFile(const std::string& path);

// Makes a rename or new file in the directory durable.
void syncDirectory(const std::string& directory);
// Creates the missing folders of `path` with mode 0700 and narrows the last
// one to 0700 when it is the user's own and open to others (not a sticky
// folder such as /tmp, not the root).
void makePrivateFolder(const std::string& path);

}  // namespace zelvat
