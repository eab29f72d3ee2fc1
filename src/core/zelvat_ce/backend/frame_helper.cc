#include <fcntl.h>

#include <memory>
#include <optional>

#include "zelvat_ce/backend/storage_backend.h"
#include "zelvat_ce/binary/binary_reader.h"
#include "zelvat_ce/io/buffered_file.h"
#include "zelvat_ce/io/file_handle.h"

namespace zelvat {

namespace {
// The frames of one load, in one allocation, and the file bytes that the
// values they have not made yet lie in. Every frame pointer of the load
// shares the block, which lives as long as any of its frames does.
struct FrameBlock {
  std::optional<WholeFile> file;
  std::vector<Frame> frames;
};

// `file`, when given, holds `bytes` and is read on as the frames need.
int64_t loadFrames(const std::shared_ptr<FrameBlock>& block, const uint8_t* bytes, size_t size, WholeFile* file,
                   Keystore& keystore, const TypeRegistry& registry, std::optional<uint32_t> keyCrc, bool verbatim) {
  auto available = [&](size_t end) { return file ? file->readUpTo(end) : size; };
  auto lengthAt = [&](size_t at) {
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
           uint32_t(bytes[at + 3]) << 24;
  };
  // Room for about as many frames as the first ones suggest (a pass over
  // all length fields would read the whole file once more). The block may
  // still grow while it is read: no pointer to a frame exists before the end.
  size_t sampled = 0, sampledBytes = 0;
  for (size_t at = 0, in = available(1); sampled < 64 && in - at >= 4; ++sampled) {
    uint32_t length = lengthAt(at);
    if (length < 8 || length > in - at) break;
    at += length;
    sampledBytes += length;
  }
  size_t average = sampled == 0 ? 0 : sampledBytes / sampled;
  size_t count = average == 0 ? 1 : size / average + size / average / 8 + 16;
  block->frames.reserve(count + 1);
  bool keepEncoded = block->file.has_value();
  BinaryReaderImpl reader(bytes, size, registry);
  int64_t bad = -1;
  while (reader.availableBytes() != 0) {
    auto start = static_cast<int64_t>(reader.usedBytes());
    if (file) {
      // This frame's bytes (as far as its length field says) must be in.
      size_t at = reader.usedBytes();
      if (available(at + 4) >= at + 4) available(at + std::min<size_t>(lengthAt(at), size - at));
      if (file->size() < size) {
        bad = start;  // the file got shorter while it was read
        break;
      }
    }
    auto frame = reader.readFrame(keyCrc, false, start, verbatim, keepEncoded);
    if (!frame) {
      bad = start;
      break;
    }
    block->frames.push_back(std::move(*frame));
  }
  // Taken once the block is full, so no pointer sees it move.
  std::vector<FramePtr> frames;
  frames.reserve(block->frames.size());
  for (Frame& frame : block->frames) frames.emplace_back(block, &frame);
  keystore.load(std::move(frames), false);
  return bad;
}
}  // namespace

int64_t FrameHelper::framesFromBytes(const uint8_t* bytes, size_t size, Keystore& keystore,
                                     const TypeRegistry& registry, std::optional<uint32_t> keyCrc, bool verbatim) {
  return loadFrames(std::make_shared<FrameBlock>(), bytes, size, nullptr, keystore, registry, keyCrc, verbatim);
}

int64_t FrameHelper::framesFromFile(const std::string& path, Keystore& keystore, const TypeRegistry& registry,
                                    std::optional<uint32_t> keyCrc, bool verbatim) {
  // The file's bytes stay with the frames: texts and verbatim values are made
  // when first read, not all at open.
  auto block = std::make_shared<FrameBlock>();
  WholeFile& file = block->file.emplace(path);
  int64_t bad = loadFrames(block, file.data(), file.size(), &file, keystore, registry, keyCrc, verbatim);
  file.stopReading();
  return bad;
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
