#include "zelvat_ce/binary/frame.h"

namespace zelvat {

const std::optional<Value> Frame::kNoValue;

Value Frame::madeValue() const {
  if (encoded_ == Encoded::text) return Value(std::string(reinterpret_cast<const char*>(encodedBytes_), encodedSize_));
  return Value::bytes(std::vector<uint8_t>(encodedBytes_, encodedBytes_ + encodedSize_));
}

void Frame::makeValue() const {
  value_ = std::make_unique<std::optional<Value>>(madeValue());
  encoded_ = Encoded::none;
}

Value Frame::copyValue() const {
  if (encoded_ != Encoded::none) return madeValue();
  return value_ ? **value_ : Value();
}

std::string Frame::toString() const {
  std::string len = length ? std::to_string(*length) : "null";
  if (deleted) return "Frame.deleted(key: " + key.toString() + ", length: " + len + ")";
  if (lazy)
    return "Frame.lazy(key: " + key.toString() + ", length: " + len + ", offset: " + std::to_string(offset) + ")";
  return "Frame(key: " + key.toString() + ", value: " + (hasValue() ? copyValue().toString() : "null") + ", length: " + len +
         ", offset: " + std::to_string(offset) + ")";
}

}  // namespace zelvat
