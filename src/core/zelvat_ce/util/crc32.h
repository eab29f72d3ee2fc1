#pragma once
#include <cstddef>
#include <cstdint>

namespace zelvat {

// The IEEE 802.3 CRC-32 (zlib's crc32); a seed continues a running CRC.
struct Crc32 {
  static uint32_t compute(const uint8_t* bytes, size_t offset, size_t length, uint32_t crc = 0);
  // The table-driven form alone (what compute() uses on processors without
  // carry-less multiplication, and for the last bytes of a run).
  static uint32_t computeWithTables(const uint8_t* bytes, size_t offset, size_t length, uint32_t crc = 0);
};

}  // namespace zelvat
