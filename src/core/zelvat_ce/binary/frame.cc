#include "zelvat_ce/binary/frame.h"

namespace zelvat {

const std::optional<Value> Frame::kNoValue;

Value Frame::madeValue() const {
  const uint8_t* bytes = value_.bytes;
  if (encoded_ == Encoded::text) return Value(std::string(reinterpret_cast<const char*>(bytes), encodedSize_));
  return Value::bytes(std::vector<uint8_t>(bytes, bytes + encodedSize_));
}

void Frame::makeValue() const {
  auto* made = new std::optional<Value>(madeValue());
  encoded_ = Encoded::none;
  value_.made = made;
}

Value Frame::copyValue() const {
  if (encoded_ != Encoded::none) return madeValue();
  return value_.made ? **value_.made : Value();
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
