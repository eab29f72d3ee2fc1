#include <fcntl.h>

#include "zelvat_ce/backend/storage_backend.h"
#include "zelvat_ce/binary/binary_reader.h"
#include "zelvat_ce/io/buffered_file.h"
#include "zelvat_ce/io/file_handle.h"

namespace zelvat {

int64_t FrameHelper::framesFromBytes(const uint8_t* bytes, size_t size, Keystore& keystore,
                                     const TypeRegistry& registry, std::optional<uint32_t> keyCrc, bool verbatim) {
  BinaryReaderImpl reader(bytes, size, registry);
  while (reader.availableBytes() != 0) {
    auto start = static_cast<int64_t>(reader.usedBytes());
    auto frame = reader.readFrame(keyCrc, false, start, verbatim);
    if (!frame) return start;
    keystore.insert(std::make_shared<Frame>(std::move(*frame)), false, false);
  }
  return -1;
}

int64_t FrameHelper::framesFromFile(const std::string& path, Keystore& keystore, const TypeRegistry& registry,
                                    std::optional<uint32_t> keyCrc, bool verbatim) {
  std::vector<uint8_t> bytes = readWholeFile(path);
  return framesFromBytes(bytes.data(), bytes.size(), keystore, registry, keyCrc, verbatim);
}

int64_t FrameHelper::keysFromFile(const std::string& path, Keystore& keystore, std::optional<uint32_t> keyCrc) {
  FileHandle file(path, O_RDONLY);
  BufferedFileReader buffered(file);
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
    keystore.insert(std::make_shared<Frame>(std::move(*frame)), true, false);
    buffered.skip(length);
  }
}

}  // namespace zelvat
