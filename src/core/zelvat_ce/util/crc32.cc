#include "zelvat_ce/util/crc32.h"

#include <zlib.h>

#include <climits>

namespace zelvat {

uint32_t Crc32::compute(const uint8_t* bytes, size_t offset, size_t length, uint32_t crc) {
  uLong value = crc;
  const uint8_t* p = bytes + offset;
  while (length > 0) {
    // zlib takes the length as uInt; feed very large ranges in pieces.
    uInt chunk = length > UINT_MAX ? UINT_MAX : static_cast<uInt>(length);
    value = crc32(value, p, chunk);
    p += chunk;
    length -= chunk;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace zelvat
