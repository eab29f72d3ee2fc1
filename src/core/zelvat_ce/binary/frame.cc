#include "zelvat_ce/binary/frame.h"

namespace zelvat {

void Frame::makeValue() const {
  if (encoded_ == Encoded::text) {
    value_ = Value(std::string(reinterpret_cast<const char*>(encodedBytes_), encodedSize_));
  } else {
    value_ = Value::bytes(std::vector<uint8_t>(encodedBytes_, encodedBytes_ + encodedSize_));
  }
  encoded_ = Encoded::none;
}

std::string Frame::toString() const {
  std::string len = length ? std::to_string(*length) : "null";
  if (deleted) return "Frame.deleted(key: " + key.toString() + ", length: " + len + ")";
  if (lazy)
    return "Frame.lazy(key: " + key.toString() + ", length: " + len + ", offset: " + std::to_string(offset) + ")";
  return "Frame(key: " + key.toString() + ", value: " + (value() ? value()->toString() : "null") + ", length: " + len +
         ", offset: " + std::to_string(offset) + ")";
}

}  // namespace zelvat
