#include "zelvat_ce/binary/compact_frame.h"

#include <array>
#include <cstring>
#include <string>
#include <utility>

namespace zelvat {

namespace {

// Sizes of the byte area, in steps of the pool's granule.
constexpr size_t kStep = SlabPool::kGranule;

template <size_t N>
struct FrameWithBytes {
  Frame frame;
  uint8_t bytes[N];
  FrameWithBytes(Key key, Frame::Encoded kind, const uint8_t* data, uint32_t size)
      : frame(Frame::withEncodedValue(std::move(key), kind, bytes, size)) {
    std::memcpy(bytes, data, size);
  }
};

using Maker = FramePtr (*)(const std::shared_ptr<SlabPool>&, Key, Frame::Encoded, const uint8_t*, uint32_t);

template <size_t N>
FramePtr make(const std::shared_ptr<SlabPool>& pool, Key key, Frame::Encoded kind, const uint8_t* data,
              uint32_t size) {
  auto block =
      std::allocate_shared<FrameWithBytes<N>>(PoolAllocator<FrameWithBytes<N>>(pool), std::move(key), kind, data, size);
  // The frame shares the block's count: it lives as long as the block does.
  return FramePtr(block, &block->frame);
}

template <size_t... I>
constexpr std::array<Maker, sizeof...(I)> makers(std::index_sequence<I...>) {
  return {&make<(I + 1) * kStep>...};
}

constexpr auto kMakers = makers(std::make_index_sequence<kCompactValueLimit / kStep>());

}  // namespace

FramePtr makeCompactFrame(const std::shared_ptr<SlabPool>& pool, Key key, Value value) {
  const uint8_t* data = nullptr;
  size_t size = 0;
  Frame::Encoded kind = Frame::Encoded::none;
  if (value.kind() == Value::Kind::text) {
    const std::string& text = value.asString();
    // A short text takes no heap block of its own anyway.
    static const size_t kInPlace = std::string().capacity();
    if (text.size() > kInPlace) {
      data = reinterpret_cast<const uint8_t*>(text.data());
      size = text.size();
      kind = Frame::Encoded::text;
    }
  } else if (value.kind() == Value::Kind::bytes) {
    data = value.asBytes().data();
    size = value.asBytes().size();
    kind = Frame::Encoded::bytes;
  }
  if (kind == Frame::Encoded::none || size == 0 || size > kCompactValueLimit)
    return std::allocate_shared<Frame>(PoolAllocator<Frame>(pool), std::move(key), std::move(value));
  return kMakers[(size - 1) / kStep](pool, std::move(key), kind, data, static_cast<uint32_t>(size));
}

}  // namespace zelvat
