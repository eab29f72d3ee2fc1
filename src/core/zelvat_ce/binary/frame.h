#pragma once
// One record of a box file in memory: a key with its new value, or a
// deletion mark; lazy frames know only the key and where the frame lies.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "zelvat_ce/binary/key.h"
#include "zelvat_ce/binary/value.h"

namespace zelvat {

struct Frame {
  Key key;
  // Absent in a deletion frame and in a lazy frame. In a verbatim frame the
  // encoded value (type id and payload) as bytes.
  std::optional<Value> value;
  bool deleted = false;
  bool lazy = false;
  std::optional<uint32_t> length;  // total bytes, once written or read
  int64_t offset = -1;             // first byte in the box file, -1 when in none

  Frame(Key k, Value v, std::optional<uint32_t> len = std::nullopt, int64_t off = -1)
      : key(std::move(k)), value(std::move(v)), length(len), offset(off) {}
  static Frame deletion(Key k, std::optional<uint32_t> len = std::nullopt) {
    Frame f(std::move(k));
    f.deleted = true;
    f.length = len;
    return f;
  }
  static Frame lazyFrame(Key k, std::optional<uint32_t> len = std::nullopt, int64_t off = -1) {
    Frame f(std::move(k));
    f.lazy = true;
    f.length = len;
    f.offset = off;
    return f;
  }
  // A deletion frame stays as it is; any other becomes a lazy frame at the same place.
  Frame toLazy() const { return deleted ? *this : lazyFrame(key, length, offset); }

  // Offset and the lazy mark take no part in equality.
  bool operator==(const Frame& o) const {
    return key == o.key && value == o.value && length == o.length && deleted == o.deleted;
  }
  std::string toString() const;

 private:
  explicit Frame(Key k) : key(std::move(k)) {}
};

using FramePtr = std::shared_ptr<Frame>;

}  // namespace zelvat
