#pragma once
// Builds keys, values and whole frames into one growing buffer.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelvat_ce/binary/frame.h"
#include "zelvat_ce/binary/value.h"
#include "zelvat_ce/registry/type_registry.h"

namespace zelvat {

class BinaryWriterImpl {
 public:
  explicit BinaryWriterImpl(const TypeRegistry& registry);
  BinaryWriterImpl(const TypeRegistry& registry, size_t initialSize);
  virtual ~BinaryWriterImpl() = default;

  void writeByte(uint8_t byte);
  void writeBool(bool value);
  void writeWord(uint32_t value);  // the low 16 bits
  void writeInt32(int32_t value);
  void writeUint32(uint32_t value);
  void writeInt(int64_t value);  // as a double; warns above 2^53 - 1
  void writeDouble(double value);
  void writeString(const std::string& text, bool writeByteCount = true);
  void writeByteList(const std::vector<uint8_t>& bytes, bool writeLength = true);
  void writeIntList(const std::vector<int64_t>& list, bool writeLength = true);
  void writeDoubleList(const std::vector<double>& list, bool writeLength = true);
  void writeBoolList(const std::vector<bool>& list, bool writeLength = true);
  void writeStringList(const std::vector<std::string>& list, bool writeLength = true);
  void writeList(const ValueList& list, bool writeLength = true);
  void writeMap(const ValueMap& map, bool writeLength = true);
  void writeZelvatList(const ObjectList& list);

  // The value's type id and payload.
  virtual void write(const Value& value);
  void writeKey(const Key& key);
  // The whole frame; returns its length.
  uint32_t writeFrame(const Frame& frame, std::optional<uint32_t> keyCrc, bool verbatim = false);
  // The same, except that a value of `atLeast` bytes or more that lies as
  // one run of bytes (a byte list, or a verbatim value) is not copied: the
  // buffer gets the frame's bytes before it and its CRC after it, and
  // `outside` the run, to be written between them from where it lies.
  // `outside` is empty when the whole frame is in the buffer.
  uint32_t writeFrameAround(const Frame& frame, std::optional<uint32_t> keyCrc, bool verbatim, size_t atLeast,
                            std::span<const uint8_t>& outside);

  std::vector<uint8_t> toBytes() const;
  // The bytes written, handing over the buffer (the writer is empty after).
  std::vector<uint8_t> takeBytes();
  // Starts over, keeping the buffer (up to a bound) for the next use.
  void reset();
  const uint8_t* data() const { return buffer_.data(); }
  size_t size() const { return offset_; }
  size_t capacity() const { return buffer_.size(); }

 protected:
  void writeTypeId(int typeId);
  // A frame's value that it keeps encoded (Frame::encodedKind).
  void writeEncodedValue(const Frame& frame, bool verbatim);
  void writeRaw(const uint8_t* bytes, size_t n);
  const ResolvedAdapter& adapterFor(const Value& value) const;
  const TypeRegistry& registry_;

 private:
  void reserve(size_t n);
  // Refuses text that is not UTF-8 (it would make the whole box unreadable).
  void writeText(std::string_view text, bool writeByteCount);
  std::vector<uint8_t> buffer_;
  size_t offset_ = 0;
};

// The inspection variant: adapter payloads are prefixed with their length
// (and an enumeration mark) so a viewer can skip records it cannot decode.
class RawObjectWriter : public BinaryWriterImpl {
 public:
  using BinaryWriterImpl::BinaryWriterImpl;
  void write(const Value& value) override;
};

}  // namespace zelvat
