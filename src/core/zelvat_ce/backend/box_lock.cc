#include "zelvat_ce/backend/box_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zelvat_ce/util/logger.h"
#include "zelvat_ce/util/zelvat_error.h"

namespace zelvat {

namespace {
bool forWantOfSpace(int error) { return error == ENOSPC || error == EDQUOT; }

bool sameFile(int fd, const std::string& path) {
  struct stat byFd {}, byName {};
  return ::fstat(fd, &byFd) == 0 && ::stat(path.c_str(), &byName) == 0 && byFd.st_ino == byName.st_ino &&
         byFd.st_dev == byName.st_dev;
}
}  // namespace

void BoxLock::take() {
  // If the holder removed the file between our open and our lock, the lock
  // guards a name nobody uses any more; open the new file and try again.
  for (int attempt = 0; attempt < 16; ++attempt) {
    FileHandle lock;
    try {
      lock = FileHandle::regular(lockPath_, O_RDWR | O_CREAT, "lock file");
    } catch (const FileSystemError& e) {
      if (!forWantOfSpace(e.errorNumber())) throw;
      takeOnBoxFile(e.errorNumber());
      return;
    }
    lock.lockExclusiveNonBlocking();
    if (sameFile(lock.fd(), lockPath_)) {
      checkBoxFileIsFree();
      lockFile_ = std::move(lock);
      lockFile_.makePrivate();
      return;
    }
  }
  throw ZelvatError("Could not lock " + lockPath_ + ": the lock file keeps being replaced.");
}

void BoxLock::checkBoxFileIsFree() const {
  // Only a regular box file is opened: opening a FIFO for reading would
  // wait for a writer for ever.
  requireRegularFileOrNothing(boxPath_, "box file");
  FileHandle box;
  try {
    box = FileHandle::regular(boxPath_, O_RDONLY, "box file");
  } catch (const FileSystemError&) {
    return;  // no box file: nobody can hold it
  }
  int r;
  do {
    r = ::flock(box.fd(), LOCK_SH | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  int error = errno;
  box.close();  // lets go of the shared lock too
  if (r != 0) throwFileSystemError("lock failed", boxPath_, error);
}

void BoxLock::takeOnBoxFile(int lockFileError) {
  FileHandle box;
  try {
    box = FileHandle::regular(boxPath_, O_RDONLY, "box file");
  } catch (const FileSystemError&) {
    // No data to open: the lock file's error is the one to report.
    throwFileSystemError("Cannot open file", lockPath_, lockFileError);
  }
  box.lockExclusiveNonBlocking();
  boxFile_ = std::move(box);
  Logger::w("The lock file " + lockPath_ + " cannot be made (" + std::strerror(lockFileError) +
            "); the box file itself is locked instead.");
}

void BoxLock::write(const std::string& text) {
  text_ = text;
  if (!lockFile_.isOpen()) return;
  try {
    // Written over the old text first: a block the file has needs no new space.
    lockFile_.writeAllAt(reinterpret_cast<const uint8_t*>(text.data()), text.size(), 0);
    lockFile_.truncate(static_cast<int64_t>(text.size()));
  } catch (const FileSystemError& e) {
    Logger::w("The lock file " + lockPath_ + " could not be written; the box is locked without it: " + e.what());
  }
}

void BoxLock::followBoxFile() {
  if (!boxFile_.isOpen()) return;
  boxFile_.close();
  try {
    FileHandle box = FileHandle::regular(boxPath_, O_RDONLY, "box file");
    box.lockExclusiveNonBlocking();
    boxFile_ = std::move(box);
  } catch (const std::exception& e) {
    Logger::e("SEVERE: the box file " + boxPath_ + " could not be locked again after a compaction: " + e.what());
  }
}

void BoxLock::renew() {
  FileHandle oldLockFile = std::move(lockFile_);
  FileHandle oldBoxFile = std::move(boxFile_);
  try {
    take();
  } catch (...) {
    lockFile_ = std::move(oldLockFile);
    boxFile_ = std::move(oldBoxFile);
    throw;
  }
  if (!text_.empty()) write(text_);
}

void BoxLock::release(bool removeLockFile) {
  if (lockFile_.isOpen()) {
    if (removeLockFile) ::unlink(lockPath_.c_str());
    lockFile_.close();
  }
  boxFile_.close();
}

}  // namespace zelvat
