#pragma once
// The backend of one box file: the file handles, the lock file, loading with
// crash recovery, appends, lazy reads and compaction.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelvat_ce/backend/box_lock.h"
#include "zelvat_ce/backend/damage_scan.h"
#include "zelvat_ce/backend/storage_backend.h"
#include "zelvat_ce/binary/binary_writer.h"
#include "zelvat_ce/io/file_handle.h"
#include "zelvat_ce/io/mapped_appender.h"

namespace zelvat {

class StorageBackendVm : public StorageBackend {
 public:
  StorageBackendVm(std::string boxPath, std::string lockPath, bool crashRecovery, std::optional<uint32_t> keyCrc);
  ~StorageBackendVm() override;

  // Takes the box's lock; fails at once, touching nothing, when another
  // opener holds it. Everything else of the box happens under this lock.
  void lock();
  // Opens the read and write handles; the write offset becomes the file length.
  void open();

  std::optional<std::string> path() const override { return boxPath_; }
  bool supportsCompaction() const override { return true; }
  void initialize(const TypeRegistry& registry, Keystore& keystore, bool lazy, bool isolated) override;
  Value readValue(const Frame& frame, bool verbatim) override;
  void writeFrames(const std::vector<FramePtr>& frames, bool verbatim) override;
  void compact(const std::vector<FramePtr>& frames) override;
  void clear() override;
  void close() override;
  void deleteFromDisk() override;
  void flush() override;
  bool fileGone() override;
  void writeAnew(const std::vector<FramePtr>& frames) override;

  int64_t writeOffset() const { return writeOffset_; }
  // Whether the box file itself is the lock (no lock file could be made).
  bool lockedOnBoxFile() const { return lock_.onBoxFile(); }

 private:
  // Loads the good frames behind the bad one at `badOffset` (`rest` holds the
  // file from there on) and leaves the file without the damaged frames.
  void recover(int64_t badOffset, const std::vector<uint8_t>& rest, Keystore& keystore, bool lazy, bool verbatim);
  // Ends the box file at `length` (the appender's reserve goes with it).
  void cutTo(int64_t length);
  // Writes the dropped stretches to a rescue copy, synced with its folder
  // entry, and tells of the records lost. False when the copy cannot be
  // kept: then the box file must stay as it is, and writes are refused.
  bool keepDroppedBytes(const std::vector<uint8_t>& rest, int64_t restOffset, const DamageScanResult& result,
                        const Keystore& keystore);
  // Fails (and tells once) while the box file waits for its rescue.
  void refuseWhileDamaged();
  void closeInternal();

  std::string boxPath_;
  std::string lockPath_;
  BoxLock lock_;
  bool crashRecovery_;
  std::optional<uint32_t> keyCrc_;
  FileHandle readRaf_;
  FileHandle writeRaf_;
  std::unique_ptr<MappedAppender> appender_;  // of writeRaf_, while it is open
  int64_t writeOffset_ = 0;
  const TypeRegistry* registry_ = nullptr;
  std::unique_ptr<BinaryWriterImpl> writer_;  // kept between appends
  std::vector<uint32_t> lengths_;             // of the frames of one append
  bool folderSynced_ = false;
  // Why writes are refused: the damaged part of the file could not be
  // copied aside at open, so the file is left as it is (empty: writes go).
  std::string refusal_;
  bool refusalTold_ = false;
};

}  // namespace zelvat
