#pragma once
// Reads keys, values and frames from a byte buffer. Every read checks the
// bytes left before the current limit and raises RangeError instead of
// reading past it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvat_ce/binary/frame.h"
#include "zelvat_ce/binary/value.h"
#include "zelvat_ce/registry/type_registry.h"

namespace zelvat {

class BinaryReaderImpl {
 public:
  // The bytes must outlive the reader.
  BinaryReaderImpl(const uint8_t* data, size_t size, const TypeRegistry& registry);
  explicit BinaryReaderImpl(const std::vector<uint8_t>& bytes, const TypeRegistry& registry)
      : BinaryReaderImpl(bytes.data(), bytes.size(), registry) {}

  size_t availableBytes() const { return limit_ - offset_; }
  size_t usedBytes() const { return offset_; }
  void skip(size_t bytes);

  uint8_t readByte();
  bool readBool();
  uint16_t readWord();
  int32_t readInt32();
  uint32_t readUint32();
  int64_t readInt();
  double readDouble();
  std::string readString(std::optional<size_t> byteCount = std::nullopt);
  std::vector<uint8_t> readByteList();
  std::vector<int64_t> readIntList();
  std::vector<double> readDoubleList();
  std::vector<bool> readBoolList();
  std::vector<std::string> readStringList();
  ValueList readList();
  ValueMap readMap();
  ObjectList readZelvatList();

  Value read();
  Key readKey();
  // One frame, or nothing when the bytes here do not form one. With
  // `keepEncoded` (the bytes outlive the frame) a verbatim value or a text is
  // checked now and made when first read (see Frame::withEncodedValue).
  std::optional<Frame> readFrame(std::optional<uint32_t> keyCrc, bool lazy, int64_t frameOffset = 0,
                                 bool verbatim = false, bool keepEncoded = false);
  // The same, appending the frame to `out` (moved once, not twice); false
  // when the bytes here do not form one.
  bool readFrameInto(FrameChunk& out, std::optional<uint32_t> keyCrc, bool lazy, int64_t frameOffset,
                     bool verbatim, bool keepEncoded);

 private:
  // Reads one frame and hands it to `take` (a function of Frame&&).
  template <typename Take>
  bool readFrameTo(Take&& take, std::optional<uint32_t> keyCrc, bool lazy, int64_t frameOffset, bool verbatim,
                   bool keepEncoded);
  void require(size_t bytes) const;
  // `n` bytes of UTF-8 text, as they lie in the buffer.
  std::string_view readText(size_t n);
  uint32_t readCount();
  Value readNested();

  const uint8_t* data_;
  size_t limit_;
  size_t offset_ = 0;
  const TypeRegistry& registry_;
  bool crcWarningShown_ = false;
  int depth_ = 0;
};

}  // namespace zelvat
