#pragma once
// The lock that keeps every other opener (another process, or another store
// of this one) away from a box while it is open: an exclusive flock on the
// box's lock file, which is made for it and removed when the box closes.
//
// A full disk must not lock the user out of intact data: taking the lock
// writes nothing, a lock file that cannot be written is only logged, and
// where the lock file cannot even be made for want of space (a full btrfs
// has no room for a new file), the box file itself is locked instead. Every
// opener that does get a lock file checks that no one holds the box file
// that way.
#include <string>

#include "zelvat_ce/io/file_handle.h"

namespace zelvat {

class BoxLock {
 public:
  BoxLock(std::string lockPath, std::string boxPath) : lockPath_(std::move(lockPath)), boxPath_(std::move(boxPath)) {}
  ~BoxLock() { release(); }
  BoxLock(const BoxLock&) = delete;
  BoxLock& operator=(const BoxLock&) = delete;

  // Takes the lock; fails at once with the system's error, touching no
  // file of the box, when another opener holds it.
  void take();
  bool held() const { return lockFile_.isOpen() || boxFile_.isOpen(); }
  // Whether the box file is the lock (no lock file could be made).
  bool onBoxFile() const { return boxFile_.isOpen(); }
  // Puts `text` into the lock file; when it cannot (full disk), says so in
  // the log and goes on: the lock holds without it.
  void write(const std::string& text);
  // A compaction replaced the box file: a lock held on the box file moves
  // to the new one.
  void followBoxFile();
  // The lock file was removed with its folder while held: a new one is made
  // and locked at its path (with the text last written), so no other opener
  // takes the box when its file is written anew there. Fails, keeping the
  // old lock, when another opener holds the new one.
  void renew();
  // Removes the lock file while the lock is still held (no opener may lock
  // a file that is about to vanish unnoticed), then lets go. Without
  // `removeLockFile` when the caller removed it itself.
  void release(bool removeLockFile = true);

 private:
  void takeOnBoxFile(int lockFileError);
  // Fails when an opener without a lock file holds the box file.
  void checkBoxFileIsFree() const;

  std::string lockPath_;
  std::string boxPath_;
  std::string text_;  // last written to the lock file
  FileHandle lockFile_;
  FileHandle boxFile_;
};

}  // namespace zelvat
