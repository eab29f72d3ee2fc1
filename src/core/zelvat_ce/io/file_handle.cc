/*
 * Carries out file work through POSIX calls and turns their failures into exceptions that hold the
 * path and errno. A handle owns its descriptor until it is closed or moved from. Reads and writes
 * name their position, so they neither use nor move the descriptor's own offset, and short
 * transfers are continued from where they stopped. Where a regular file is required, the type is
 * checked on the open descriptor, not only on the path.
 */
#include "zelvat_ce/io/file_handle.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "zelvat_ce/util/zelvat_error.h"

namespace zelvat {

void throwFileSystemError(const std::string& what, const std::string& path, int errorNumber) {
  throw FileSystemError("FileSystemException: " + what + ", path = '" + path + "' (OS Error: " +
                            std::strerror(errorNumber) + ", errno = " + std::to_string(errorNumber) + ")",
                        errorNumber);
}

FileHandle::FileHandle(const std::string& path, int flags, int mode) : path_(path) {
  // A signal can interrupt an open that has to wait, so EINTR means try again, not failure.
  do {
    fd_ = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) throwFileSystemError("Cannot open file", path, errno);
}

namespace {
const char* kindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

[[noreturn]] void refuse(const std::string& path, const char* what, mode_t mode) {
  throw ZelvatError(std::string("The ") + what + " '" + path + "' is " + kindOf(mode) +
                    ", not a regular file; it is left as it is.");
}
}  // namespace

void requireRegularFileOrNothing(const std::string& path, const char* what) {
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and report the type of its target.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throwFileSystemError("Cannot get type of file", path, errno);
  }
  if (!S_ISREG(st.st_mode)) refuse(path, what, st.st_mode);
}

FileHandle FileHandle::regular(const std::string& path, int flags, const char* what) {
  FileHandle handle;
  handle.path_ = path;
  do {
    handle.fd_ = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  } while (handle.fd_ < 0 && errno == EINTR);
  if (handle.fd_ < 0) {
    // The lstat below may overwrite errno, so the open's own error is kept for the final throw.
    int error = errno;
    struct stat st {};
    // O_NOFOLLOW fails on a link (ELOOP), O_NONBLOCK on a FIFO without a
    // reader (ENXIO): say what is there rather than the system's word.
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) refuse(path, what, st.st_mode);
    throwFileSystemError("Cannot open file", path, error);
  }
  struct stat st {};
  // The descriptor is asked, not the path, since the path may have come to name something else
  // after the open. A device or directory that did open is refused here, and the handle's
  // destructor closes it during the throw.
  if (::fstat(handle.fd_, &st) != 0) throwFileSystemError("Cannot get type of file", path, errno);
  if (!S_ISREG(st.st_mode)) refuse(path, what, st.st_mode);
  // Blocking reads and writes from here on (no effect on a regular file, but
  // nothing should depend on that).
  int status = ::fcntl(handle.fd_, F_GETFL);
  if (status >= 0) (void)::fcntl(handle.fd_, F_SETFL, status & ~O_NONBLOCK);
  return handle;
}

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  // Assigning a handle to itself would otherwise close the descriptor it is to keep. The source
  // gets -1, so its destructor leaves the moved descriptor open.
  if (this != &o) {
    close();
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

void FileHandle::close() {
  if (fd_ >= 0) ::close(fd_);
  // The -1 makes a second close, or the destructor after a close, do nothing; the number may by
  // then belong to another file.
  fd_ = -1;
}

int64_t FileHandle::length() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throwFileSystemError("Cannot get length of file", path_, errno);
  return st.st_size;
}

size_t FileHandle::readAt(uint8_t* into, size_t n, int64_t position) const {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd_, into + done, n - done, position + static_cast<int64_t>(done));
    if (r < 0) {
      if (errno == EINTR) continue;
      throwFileSystemError("Read failed", path_, errno);
    }
    // End of file: the count so far is returned, so a result below n means the file ended, not
    // that the caller should ask again.
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

void FileHandle::writeAllAt(const uint8_t* bytes, size_t n, int64_t position) const {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pwrite(fd_, bytes + done, n - done, position + static_cast<int64_t>(done));
    if (r < 0) {
      if (errno == EINTR) continue;
      throwFileSystemError("Write failed", path_, errno);
    }
    done += static_cast<size_t>(r);
  }
}

// The spans are taken by value because they are shortened as bytes are written; the memory they
// point to must stay valid until the return.
void FileHandle::writeAllAt(std::vector<std::span<const uint8_t>> parts, int64_t position) const {
  size_t first = 0;
  while (first < parts.size()) {
    // Skipping empty parts here means at least one vector is filled below, so a result of 0 is a
    // real lack of progress and not an empty request.
    if (parts[first].empty()) {
      ++first;
      continue;
    }
    // At most 64 parts go into one call; the outer loop takes up the rest. The array is rebuilt
    // each round from the shortened spans.
    iovec vectors[64];
    int count = 0;
    for (size_t i = first; i < parts.size() && count < 64; ++i)
      if (!parts[i].empty())
        vectors[count++] = iovec{const_cast<uint8_t*>(parts[i].data()), parts[i].size()};
    ssize_t r = ::pwritev(fd_, vectors, count, position);
    if (r < 0) {
      if (errno == EINTR) continue;
      throwFileSystemError("Write failed", path_, errno);
    }
    if (r == 0) throwFileSystemError("Write failed", path_, EIO);
    position += r;
    // Past what was written, part by part.
    auto left = static_cast<size_t>(r);
    // With parts of 10, 0 and 20 bytes and 15 written, the first is used up, the empty one is
    // passed with a take of 0, and the third keeps its last 15 bytes for the next round.
    while (left > 0 && first < parts.size()) {
      size_t take = std::min(left, parts[first].size());
      parts[first] = parts[first].subspan(take);
      left -= take;
      if (parts[first].empty()) ++first;
    }
  }
}

void FileHandle::truncate(int64_t length) const {
  int r;
  do {
    r = ::ftruncate(fd_, length);
  } while (r != 0 && errno == EINTR);
  if (r != 0) throwFileSystemError("Truncate failed", path_, errno);
}

void FileHandle::sync() const {
  // A failure is reported at once rather than retried: after a failed fsync a later one can
  // succeed although the data never reached the disk.
  if (::fsync(fd_) != 0) throwFileSystemError("Flush failed", path_, errno);
}

void FileHandle::syncData() const {
  if (::fdatasync(fd_) != 0) throwFileSystemError("Flush failed", path_, errno);
}

// A lock held through another open of the same file gives EWOULDBLOCK, which is thrown like any
// other error. The lock belongs to the open file, so closing its last descriptor releases it.
void FileHandle::lockExclusiveNonBlocking() const {
  int r;
  do {
    r = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) throwFileSystemError("lock failed", path_, errno);
}

void FileHandle::makePrivate() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throwFileSystemError("Cannot get mode of file", path_, errno);
  // Only the owner's bits are kept, so 0644 becomes 0600; a file that is already private is not
  // touched.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd_, st.st_mode & 0700) != 0)
    throwFileSystemError("Cannot change mode of file", path_, errno);
}

std::vector<uint8_t> readWholeFile(const std::string& path) {
  FileHandle f(path, O_RDONLY);
  std::vector<uint8_t> bytes(static_cast<size_t>(f.length()));
  // The file may have shrunk since its length was taken, so the buffer is cut to what was read.
  // Bytes added after that are not read.
  size_t n = f.readAt(bytes.data(), bytes.size(), 0);
  bytes.resize(n);
  return bytes;
}

void makePrivateFolder(const std::string& path) {
  std::string target = path.empty() ? "/" : path;
  // For "/a/b/c" this makes "/a", "/a/b" and "/a/b/c" in turn. The search starts at 1 to pass over
  // a leading slash, and at npos substr gives the whole path for the last round.
  for (size_t slash = target.find('/', 1);; slash = target.find('/', slash + 1)) {
    std::string part = target.substr(0, slash);
    if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      throwFileSystemError("Creation failed", part, errno);
    if (slash == std::string::npos) break;
  }
  // EEXIST above also covers a plain file of that name, so the result is checked to be a folder.
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) throwFileSystemError("Creation failed", target, errno);
  if (!S_ISDIR(st.st_mode)) throwFileSystemError("Creation failed", target, ENOTDIR);
  // A folder of someone else, a shared one (sticky, like /tmp) or the root
  // stays as it is.
  if (target != "/" && st.st_uid == ::geteuid() && (st.st_mode & S_ISVTX) == 0 && (st.st_mode & 077) != 0)
    (void)::chmod(target.c_str(), 0700);
}

void syncDirectory(const std::string& directory) {
  FileHandle d(directory, O_RDONLY | O_DIRECTORY);
  // EINVAL is let pass because some file systems do not support fsync on a directory.
  if (::fsync(d.fd()) != 0 && errno != EINVAL) throwFileSystemError("Directory sync failed", directory, errno);
}

}  // namespace zelvat
