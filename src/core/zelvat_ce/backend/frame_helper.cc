#include <fcntl.h>

#include "zelvat_ce/backend/storage_backend.h"
#include "zelvat_ce/binary/binary_reader.h"
#include "zelvat_ce/io/buffered_file.h"
#include "zelvat_ce/io/file_handle.h"

namespace zelvat {

int64_t FrameHelper::framesFromBytes(const uint8_t* bytes, size_t size, Keystore& keystore,
                                     const TypeRegistry& registry, std::optional<uint32_t> keyCrc, bool verbatim) {
  BinaryReaderImpl reader(bytes, size, registry);
  std::vector<FramePtr> frames;
  int64_t bad = -1;
  while (reader.availableBytes() != 0) {
    auto start = static_cast<int64_t>(reader.usedBytes());
    auto frame = reader.readFrame(keyCrc, false, start, verbatim);
    if (!frame) {
      bad = start;
      break;
    }
    frames.push_back(std::make_shared<Frame>(std::move(*frame)));
  }
  keystore.load(std::move(frames), false);
  return bad;
}

int64_t FrameHelper::framesFromFile(const std::string& path, Keystore& keystore, const TypeRegistry& registry,
                                    std::optional<uint32_t> keyCrc, bool verbatim) {
  WholeFile file(path);
  return framesFromBytes(file.data(), file.size(), keystore, registry, keyCrc, verbatim);
}

int64_t FrameHelper::keysFromFile(const std::string& path, Keystore& keystore, std::optional<uint32_t> keyCrc) {
  FileHandle file(path, O_RDONLY);
  BufferedFileReader buffered(file);
  std::vector<FramePtr> frames;
  int64_t bad = scanKeys(file, buffered, keyCrc, frames);
  keystore.load(std::move(frames), true);
  return bad;
}

int64_t FrameHelper::scanKeys(const FileHandle& file, BufferedFileReader& buffered, std::optional<uint32_t> keyCrc,
                              std::vector<FramePtr>& frames) {
  NullTypeRegistry noAdapters;
  while (true) {
    int64_t frameOffset = buffered.filePosition();
    if (buffered.remaining() < 4) {
      size_t got = buffered.loadBytes(4);
      if (got == 0) return -1;
      if (got < 4) return frameOffset;
    }
    const uint8_t* p = buffered.peek();
    uint32_t length = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    if (length < 8) return frameOffset;
    if (buffered.remaining() < length) {
      // Never grow the buffer beyond what the file still holds.
      int64_t left = file.length() - frameOffset;
      if (left < static_cast<int64_t>(length)) return frameOffset;
      if (buffered.loadBytes(length) < length) return frameOffset;
    }
    BinaryReaderImpl reader(buffered.peek(), length, noAdapters);
    auto frame = reader.readFrame(keyCrc, true, frameOffset);
    if (!frame) return frameOffset;
    frames.push_back(std::make_shared<Frame>(std::move(*frame)));
    buffered.skip(length);
  }
}

}  // namespace zelvat
