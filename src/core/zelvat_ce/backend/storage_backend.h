#pragma once
// What a box needs from the place its frames live: the file backend or a
// byte list held in memory.
#include <optional>
#include <string>
#include <vector>

#include "zelvat_ce/binary/frame.h"
#include "zelvat_ce/box/keystore.h"
#include "zelvat_ce/io/buffered_file.h"
#include "zelvat_ce/io/file_handle.h"
#include "zelvat_ce/registry/type_registry.h"

namespace zelvat {

class StorageBackend {
 public:
  virtual ~StorageBackend() = default;
  virtual std::optional<std::string> path() const = 0;
  virtual bool supportsCompaction() const = 0;
  // Loads the frames into the key store (without change events).
  virtual void initialize(const TypeRegistry& registry, Keystore& keystore, bool lazy, bool isolated) = 0;
  virtual Value readValue(const Frame& frame, bool verbatim) = 0;
  // Appends the frames and gives each its length and offset.
  virtual void writeFrames(const std::vector<FramePtr>& frames, bool verbatim) = 0;
  // Rewrites the file with only the given (live) frames and moves their offsets.
  virtual void compact(const std::vector<FramePtr>& frames) = 0;
  virtual void clear() = 0;
  virtual void close() = 0;
  virtual void deleteFromDisk() = 0;
  virtual void flush() = 0;
  // Whether the box file was removed from its path while open (its folder
  // deleted): writes since went to a file that no later open finds.
  virtual bool fileGone() { return false; }
  // Writes the box file anew at its path from the given (live) frames, as a
  // compaction does, with its folder and lock file made again.
  virtual void writeAnew(const std::vector<FramePtr>& frames) { (void)frames; }
};

// Scans frames of a box file or byte list into a key store.
struct FrameHelper {
  // -1 when all bytes form frames, otherwise where the first bad frame starts.
  static int64_t framesFromBytes(const uint8_t* bytes, size_t size, Keystore& keystore, const TypeRegistry& registry,
                                 std::optional<uint32_t> keyCrc, bool verbatim = false);
  static int64_t framesFromFile(const std::string& path, Keystore& keystore, const TypeRegistry& registry,
                                std::optional<uint32_t> keyCrc, bool verbatim = false);
  // Whether a whole frame with a matching checksum starts at `at` of the
  // first `size` bytes.
  static bool wholeFrameAt(const uint8_t* bytes, size_t size, size_t at, std::optional<uint32_t> keyCrc);
  // Lazy scan: keys and places only, through a 64000-byte buffer.
  static int64_t keysFromFile(const std::string& path, Keystore& keystore, std::optional<uint32_t> keyCrc);

 private:
  static int64_t scanKeys(const FileHandle& file, BufferedFileReader& buffered, std::optional<uint32_t> keyCrc,
                          std::vector<FramePtr>& frames);
};

}  // namespace zelvat
