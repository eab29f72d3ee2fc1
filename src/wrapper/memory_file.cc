/*
 * Copies bytes into an anonymous memfd whose descriptor the object owns; the path names that
 * descriptor, so it works only while the descriptor is open.
 */
#include "memory_file.h"

#include <sys/mman.h>
#include <unistd.h>

#include <utility>

namespace pjw {

MemoryFile::MemoryFile(const char* name, const std::string& bytes) {
  fd_ = memfd_create(name, MFD_CLOEXEC);
  if (fd_ < 0) return;
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = write(fd_, bytes.data() + written, bytes.size() - written);
    if (n <= 0) {
      close();
      return;
    }
    written += static_cast<std::size_t>(n);
  }
  // Set last, so a non-empty path means every byte was written.
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

MemoryFile::~MemoryFile() { close(); }

MemoryFile::MemoryFile(MemoryFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {
  // A moved-from string has unspecified content; clearing it keeps the path empty without a
  // descriptor.
  other.path_.clear();
}

MemoryFile& MemoryFile::operator=(MemoryFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

void MemoryFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
}

}  // namespace pjw
