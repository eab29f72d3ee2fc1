#include "zelvat_ce/backend/storage_backend_vm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

#include "zelvat_ce/backend/damage_scan.h"
#include "zelvat_ce/binary/binary_reader.h"
#include "zelvat_ce/binary/binary_writer.h"
#include "zelvat_ce/io/buffered_file.h"
#include "zelvat_ce/util/logger.h"
#include "zelvat_ce/util/zelvat_error.h"

namespace zelvat {

namespace {
const char* kMultiIsolateWarning =
    "\xE2\x9A\xA0\xEF\xB8\x8F WARNING: ZELVAT MULTI-ISOLATE RISK DETECTED \xE2\x9A\xA0\xEF\xB8\x8F\n"
    "\n"
    "You are opening this box with Zelvat, but this box was previously opened with\n"
    "IsolatedZelvat. This can lead to DATA CORRUPTION as Zelvat boxes are not designed\n"
    "for concurrent access across isolates. Each isolate would maintain its own box\n"
    "cache, potentially causing data inconsistency and corruption.\n"
    "\n"
    "RECOMMENDED ACTIONS:\n"
    "- ALWAYS use IsolatedZelvat to perform box operations when working with multiple\n"
    "  isolates\n";

bool lockFileSaysIsolated(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return false;
  try {
    std::vector<uint8_t> bytes = readWholeFile(path);
    auto json = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (!json.is_object()) return false;
    auto it = json.find("isolated");
    return it != json.end() && it->is_boolean() && it->get<bool>();
  } catch (const std::exception&) {
    return false;
  }
}

// A value from this size on is written from where it lies (see writeFrames).
constexpr size_t kWrittenInPlace = 64 * 1024;

std::string directoryOf(const std::string& path) {
  auto parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? "." : parent.string();
}
}  // namespace

StorageBackendVm::StorageBackendVm(std::string boxPath, std::string lockPath, bool crashRecovery,
                                   std::optional<uint32_t> keyCrc)
    : boxPath_(std::move(boxPath)),
      lockPath_(std::move(lockPath)),
      lock_(lockPath_, boxPath_),
      crashRecovery_(crashRecovery),
      keyCrc_(keyCrc) {}

StorageBackendVm::~StorageBackendVm() { closeInternal(); }

void StorageBackendVm::open() {
  readRaf_ = FileHandle::regular(boxPath_, O_RDONLY, "box file");
  appender_.reset();
  writeRaf_ = FileHandle::regular(boxPath_, O_RDWR | O_CREAT, "box file");
  writeRaf_.makePrivate();
  writeOffset_ = writeRaf_.length();
  appender_ = std::make_unique<MappedAppender>(writeRaf_, writeOffset_);
}

void StorageBackendVm::cutTo(int64_t length) {
  if (appender_) appender_->cutTo(length);
  else writeRaf_.truncate(length);
  writeOffset_ = length;
}

void StorageBackendVm::lock() { lock_.take(); }

void StorageBackendVm::initialize(const TypeRegistry& registry, Keystore& keystore, bool lazy, bool isolated) {
  registry_ = &registry;
  if (!lock_.held()) lock();
  // The lock file still says how the last opener used the box.
  if (lockFileSaysIsolated(lockPath_) && !isolated) Logger::w(kMultiIsolateWarning);
  lock_.write(isolated ? "{\"isolated\":true}" : "{\"isolated\":false}");
  int64_t bad = lazy ? FrameHelper::keysFromFile(boxPath_, keystore, keyCrc_)
                     : FrameHelper::framesFromFile(boxPath_, keystore, registry, keyCrc_, isolated);
  if (bad == -1) return;
  std::vector<uint8_t> rest(static_cast<size_t>(writeRaf_.length() - bad));
  rest.resize(readRaf_.readAt(rest.data(), rest.size(), bad));
  // Only zero bytes: space reserved for appends that a crash left behind.
  if (std::all_of(rest.begin(), rest.end(), [](uint8_t b) { return b == 0; })) {
    Logger::i("Box file " + boxPath_ + " ends in " + std::to_string(rest.size()) +
              " bytes reserved for appends; they are cut.");
    cutTo(bad);
    return;
  }
  if (!crashRecovery_) throw ZelvatError("Wrong checksum in zelvat file. Box may be corrupted.");
  recover(bad, rest, keystore, lazy, isolated);
}

void StorageBackendVm::recover(int64_t badOffset, const std::vector<uint8_t>& rest, Keystore& keystore, bool lazy,
                               bool verbatim) {
  Logger::i("Recovering corrupted box.");
  // Only the damaged frames are dropped: the good ones behind them are
  // loaded as if nothing had happened (in file order, after those before).
  bool foundBehind = false;
  DamageScan scan(rest.data(), rest.size(), badOffset, keyCrc_, *registry_, lazy, verbatim,
                  [&keystore](const Key& key) { return keystore.containsKey(key); });
  DamageScanResult result = scan.run([&](Frame&& frame) {
    keystore.insert(keystore.makeFrame(std::move(frame)), lazy, false);
    foundBehind = true;
  });
  // The keys of dropped records are not handed out again (see Keystore::reserveKey).
  for (int64_t key : keysToReserve(result, keystore.autoIncrementValue())) keystore.reserveKey(key);
  // Nothing leaves the box file before its copy is whole and synced: without
  // the copy the file stays as it is, and the box only reads.
  if (!result.dropped.empty() && !keepDroppedBytes(rest, badOffset, result, keystore)) return;
  if (result.tornTail)
    Logger::i("Box file " + boxPath_ + " ends in the start of a write that was cut short (bytes " +
              std::to_string(result.goodEnd) + "-" + std::to_string(badOffset + static_cast<int64_t>(rest.size())) +
              "); it is cut.");
  bool rewritten = false;
  if (foundBehind) {
    // The file must hold the good frames only: it is written anew without
    // the damaged stretches, as a compaction does.
    try {
      compact(keystore.fileFrames());
      keystore.resetDeletedEntries();
      rewritten = true;
    } catch (const std::exception& e) {
      Logger::w("Box file " + boxPath_ + " keeps its damaged frames until it is opened again: " + e.what());
    }
  }
  if (!rewritten) cutTo(result.goodEnd);
  // The reserved keys last in the file as deletion frames.
  std::vector<FramePtr> reservations = keystore.unwrittenReservations();
  if (reservations.empty()) return;
  try {
    writeFrames(reservations, verbatim);
  } catch (const std::exception& e) {
    Logger::w("Box file " + boxPath_ + " could not keep the keys of its dropped records: " + e.what());
  }
}

bool StorageBackendVm::keepDroppedBytes(const std::vector<uint8_t>& rest, int64_t restOffset,
                                        const DamageScanResult& result, const Keystore& keystore) {
  auto stamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  std::string copyPath = boxPath_ + ".corrupt-" + std::to_string(stamp);
  int64_t lost = 0;
  bool exact = true;
  std::string ranges;
  for (const auto& range : result.dropped) {
    // A first frame whose key has an entry is no lost record (bytes of
    // another frame put in again, or one written again later).
    bool held = !range.recordsExact && range.firstKey && keystore.containsKey(Key(*range.firstKey));
    lost += range.records - (held ? 1 : 0);
    exact = exact && range.recordsExact;
    ranges += (ranges.empty() ? "" : ", ") + std::string("bytes ") + std::to_string(range.begin) + "-" +
              std::to_string(range.end);
  }
  std::string count = exact ? std::to_string(lost) + (lost == 1 ? " record" : " records") + " could not be read"
                            : "records could not be read, how many is not known";
  if (!exact && lost > 0) count += " (at least " + std::to_string(lost) + ")";
  if (result.soundDropped > 0 || result.gaveUp)
    count += "; frames that pass their checks are hidden with them (" +
             (result.gaveUp ? std::string("an unknown number") : std::to_string(result.soundDropped)) + ")";
  std::string what = "box file " + boxPath_ + " (" + ranges + ", " + count + ")";
  DamageNotice notice{boxPath_, "", lost, "", exact};
  notice.shown = keystore.length();
  notice.hidden = result.soundDropped > 0 || result.gaveUp;
  bool created = false;
  try {
    // The dropped stretches back to back, in file order; on the disk, with
    // the folder's entry, before the box file loses them.
    FileHandle copy(copyPath, O_WRONLY | O_CREAT | O_TRUNC | O_EXCL);
    created = true;
    int64_t at = 0;
    for (const auto& range : result.dropped) {
      auto size = static_cast<size_t>(range.end - range.begin);
      copy.writeAllAt(rest.data() + (range.begin - restOffset), size, at);
      at += static_cast<int64_t>(size);
    }
    copy.sync();
    syncDirectory(directoryOf(copyPath));
  } catch (const std::exception& e) {
    // A full disk (or any other failure) changes nothing: the box file keeps
    // every byte, the box reads what can be shown and refuses writes, and the
    // next open with room rescues it. No partial copy is left behind.
    if (created) ::unlink(copyPath.c_str());
    auto* failure = dynamic_cast<const FileSystemError*>(&e);
    notice.diskFull = failure && (failure->errorNumber() == ENOSPC || failure->errorNumber() == EDQUOT);
    notice.unchanged = e.what();
    refusal_ = "The box file " + boxPath_ + " is damaged and its damaged part could not be copied aside (" +
               (notice.diskFull ? std::string("the disk is full") : notice.unchanged) +
               "), so it is left as it is until it is opened again: nothing can be written to it now.";
    Logger::e("SEVERE: the damaged part of " + what + " could not be copied aside, so the box file is left as it is " +
              "and only read until it is opened again: " + e.what());
    Logger::damaged(notice);
    return false;
  }
  Logger::w("The damaged part of " + what + " was kept in " + copyPath + ".");
  notice.copy = copyPath;
  Logger::damaged(notice);
  return true;
}

void StorageBackendVm::refuseWhileDamaged() {
  if (refusal_.empty()) return;
  // Told once where the user looks; every refused write fails with it.
  if (!refusalTold_) {
    refusalTold_ = true;
    Logger::e("SEVERE: " + refusal_);
    Logger::damaged(DamageNotice{boxPath_, "", 0, refusal_});
  }
  throw ZelvatError(refusal_);
}

Value StorageBackendVm::readValue(const Frame& frame, bool verbatim) {
  if (!frame.length || frame.offset < 0)
    throw ZelvatError("Could not read value from box. Maybe your box is corrupted.");
  std::vector<uint8_t> bytes(*frame.length);
  size_t got = readRaf_.readAt(bytes.data(), bytes.size(), frame.offset);
  BinaryReaderImpl reader(bytes.data(), got, *registry_);
  auto read = reader.readFrame(keyCrc_, false, frame.offset, verbatim);
  if (!read || read->deleted) throw ZelvatError("Could not read value from box. Maybe your box is corrupted.");
  return read->value().value_or(Value());
}

void StorageBackendVm::writeFrames(const std::vector<FramePtr>& frames, bool verbatim) {
  refuseWhileDamaged();
  if (!writer_) writer_ = std::make_unique<BinaryWriterImpl>(*registry_);
  BinaryWriterImpl& writer = *writer_;
  writer.reset();
  std::vector<uint32_t>& lengths = lengths_;
  lengths.clear();
  // Large values are written from where they lie, not copied into the
  // writer: one of 100 MB took a buffer of 106 MB beside it.
  std::vector<std::pair<size_t, std::span<const uint8_t>>> outside;
  for (const auto& frame : frames) {
    std::span<const uint8_t> value;
    lengths.push_back(writer.writeFrameAround(*frame, keyCrc_, verbatim, kWrittenInPlace, value));
    if (!value.empty()) outside.emplace_back(writer.size() - 4, value);  // before the frame's CRC
  }
  // Whole frames of a failed batch must not come back at the next open.
  auto writeOrCut = [this](auto&&... what) {
    try {
      writeRaf_.writeAllAt(std::forward<decltype(what)>(what)..., writeOffset_);
    } catch (...) {
      try {
        cutTo(writeOffset_);
      } catch (...) {
      }
      throw;
    }
  };
  if (!outside.empty()) {
    std::vector<std::span<const uint8_t>> parts;
    size_t at = 0;
    for (const auto& [before, value] : outside) {
      parts.emplace_back(writer.data() + at, before - at);
      parts.push_back(value);
      at = before;
    }
    parts.emplace_back(writer.data() + at, writer.size() - at);
    writeOrCut(std::move(parts));
  } else if (frames.size() != 1 || !appender_ || !appender_->append(writer.data(), writer.size(), writeOffset_)) {
    // A batch goes in one pwrite. That is not atomic: a kill while a large
    // one is copied can leave its first frames (and a start of the next)
    // without the rest, as a kill between puts would; the next open cuts the
    // torn one. Through the mapping, only single frames go.
    // (No appender when reopening the file after a compaction failed: the
    // write then fails as the closed file's.)
    writeOrCut(writer.data(), writer.size());
  }
  for (size_t i = 0; i < frames.size(); ++i) {
    frames[i]->length = lengths[i];
    frames[i]->offset = writeOffset_;
    writeOffset_ += lengths[i];
  }
}

void StorageBackendVm::compact(const std::vector<FramePtr>& frames) {
  refuseWhileDamaged();
  std::string compactPath = boxPath_.substr(0, boxPath_.size() - std::string(".zelvat").size()) + ".zelvatc";
  std::vector<FramePtr> sorted;
  sorted.reserve(frames.size());
  for (const auto& f : frames)
    if (f->offset != -1) sorted.push_back(f);
  std::sort(sorted.begin(), sorted.end(), [](const FramePtr& a, const FramePtr& b) { return a->offset < b->offset; });
  try {
    FileHandle out(compactPath, O_WRONLY | O_CREAT | O_TRUNC);
    out.makePrivate();
    BufferedFileReader reader(readRaf_, 0);
    BufferedFileWriter writer(out);
    for (const auto& frame : sorted) {
      // Drop the bytes up to the frame.
      while (reader.filePosition() < frame->offset) {
        auto gap = static_cast<size_t>(frame->offset - reader.filePosition());
        if (reader.remaining() == 0 && reader.loadBytes(1) == 0)
          throw ZelvatError("Could not compact box: Unexpected EOF.");
        reader.skip(std::min(gap, reader.remaining()));
      }
      uint32_t length = frame->length.value_or(0);
      if (reader.loadBytes(length) < length) throw ZelvatError("Could not compact box: Unexpected EOF.");
      writer.write(reader.peek(), length);
      reader.skip(length);
    }
    writer.flush();
    // The new file must be on disk before it replaces the old one.
    out.sync();
    // The box file ends at its data again if the new one cannot replace it.
    appender_->endAt(writeOffset_);
  } catch (...) {
    // Mostly a full disk: the partial file would keep its space until the
    // box is opened again.
    ::unlink(compactPath.c_str());
    throw;
  }
  appender_.reset();
  readRaf_.close();
  writeRaf_.close();
  if (::rename(compactPath.c_str(), boxPath_.c_str()) != 0) {
    int error = errno;
    std::filesystem::remove(compactPath);
    open();
    throwFileSystemError("Cannot rename file to '" + boxPath_ + "'", compactPath, error);
  }
  // The new file is the box file now: its frames' places first, whatever
  // fails after.
  int64_t offset = 0;
  for (const auto& frame : sorted) {
    frame->offset = offset;
    offset += frame->length.value_or(0);
  }
  lock_.followBoxFile();
  open();
  syncDirectory(directoryOf(boxPath_));
}

bool StorageBackendVm::fileGone() {
  if (!writeRaf_.isOpen()) return false;
  struct stat st {};
  // The handle stays valid when the file's last name goes: it then has no link.
  return ::fstat(writeRaf_.fd(), &st) == 0 && st.st_nlink == 0;
}

void StorageBackendVm::writeAnew(const std::vector<FramePtr>& frames) {
  // The folder, the lock file and then the box file, from the frames the
  // removed file (still open here) holds.
  refuseWhileDamaged();
  makePrivateFolder(directoryOf(boxPath_));
  lock_.renew();
  compact(frames);
  Logger::w("Box file " + boxPath_ + " was removed while the box was open; it was written anew from the entries in memory.");
}

void StorageBackendVm::clear() {
  refuseWhileDamaged();
  cutTo(0);
}

void StorageBackendVm::closeInternal() {
  if (appender_) {
    try {
      appender_->endAt(writeOffset_);
    } catch (const std::exception& e) {
      // The next open cuts the reserved bytes.
      Logger::w(std::string("Box file ") + boxPath_ + " keeps its reserved bytes until it is opened again: " + e.what());
    }
    appender_.reset();
  }
  readRaf_.close();
  writeRaf_.close();
  lock_.release();
}

void StorageBackendVm::close() { closeInternal(); }

void StorageBackendVm::deleteFromDisk() {
  closeInternal();
  if (::unlink(boxPath_.c_str()) != 0 && errno != ENOENT) throwFileSystemError("Cannot delete file", boxPath_, errno);
}

void StorageBackendVm::flush() {
  if (!writeRaf_.isOpen()) return;
  // On Linux this writes out the pages written through the appender's
  // mapping too: they are marked dirty when first written.
  writeRaf_.syncData();
  // A new box file is durable only once its folder entry is; once is enough.
  if (!folderSynced_) {
    syncDirectory(directoryOf(boxPath_));
    folderSynced_ = true;
  }
}

}  // namespace zelvat
