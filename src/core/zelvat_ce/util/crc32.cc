#include "zelvat_ce/util/crc32.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "zelvat_ce/binary/little_endian.h"

namespace zelvat {

namespace {
// Slicing by 16: sixteen tables let the loop fold 16 bytes per step, about
// twice as fast as zlib on the short runs a frame is (opening checks every
// frame of a box).
using Tables = std::array<std::array<uint32_t, 256>, 16>;

constexpr Tables makeTables() {
  Tables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[0][i] = c;
  }
  for (size_t i = 0; i < 256; ++i)
    for (size_t s = 1; s < 16; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  return t;
}

constexpr Tables kTables = makeTables();

// Words (32 bits each) of the input in one step: each byte of word w goes
// through the table for the bytes that follow it in the step.
template <int Words>
uint32_t sliceStep(uint32_t crc, const uint8_t* p) {
  const auto& t = kTables;
  uint32_t out = 0;
  for (int w = 0; w < Words; ++w) {
    uint32_t v = readLe32(p + 4 * w) ^ (w == 0 ? crc : 0);
    int top = 4 * (Words - w) - 1;
    out ^= t[top][v & 0xFF] ^ t[top - 1][(v >> 8) & 0xFF] ^ t[top - 2][(v >> 16) & 0xFF] ^ t[top - 3][v >> 24];
  }
  return out;
}

// The running (inverted) CRC over `length` bytes, by tables: 16 bytes a
// step, then the tail (most of a frame's CRC after the folding) 8 and 4
// bytes a step, then byte by byte.
uint32_t updateWithTables(uint32_t crc, const uint8_t* p, size_t length) {
  for (; length >= 16; p += 16, length -= 16) crc = sliceStep<4>(crc, p);
  if (length >= 8) {
    crc = sliceStep<2>(crc, p);
    p += 8;
    length -= 8;
  }
  if (length >= 4) {
    crc = sliceStep<1>(crc, p);
    p += 4;
    length -= 4;
  }
  const auto& t = kTables;
  while (length-- > 0) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return crc;
}

#if defined(__x86_64__)
// Folding with carry-less multiplication (Gopal et al., "Fast CRC
// Computation for Generic Polynomials Using PCLMULQDQ Instruction", Intel,
// 2009), in the bit-reflected domain of this polynomial: four 16-byte lanes
// folded 64 bytes at a time, then into one lane, then Barrett reduction.
// `length` is at least 64 and a multiple of 16; takes and returns the
// running (inverted) CRC. About three times the tables' speed on a frame.
#define CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))
CLMUL_TARGET inline __m128i load(const uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }
// x folded forward over 64 or 16 bytes (by the constants k) onto next.
CLMUL_TARGET inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
  __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(hi, lo), next);
}

CLMUL_TARGET uint32_t updateWithClmul(uint32_t crc, const uint8_t* p, size_t length) {
  alignas(16) static const uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596};
  alignas(16) static const uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};
  alignas(16) static const uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};
  alignas(16) static const uint64_t poly[] = {0x01db710641, 0x01f7011641};

  __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
  p += 64;
  length -= 64;
  __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
  while (length >= 64) {
    x1 = fold(x1, k, load(p));
    x2 = fold(x2, k, load(p + 16));
    x3 = fold(x3, k, load(p + 32));
    x4 = fold(x4, k, load(p + 48));
    p += 64;
    length -= 64;
  }
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
  x1 = fold(x1, k, x2);
  x1 = fold(x1, k, x3);
  x1 = fold(x1, k, x4);
  while (length >= 16) {
    x1 = fold(x1, k, load(p));
    p += 16;
    length -= 16;
  }
  // 128 bits to 64.
  __m128i mask32 = _mm_setr_epi32(~0, 0, ~0, 0);
  __m128i x2b = _mm_clmulepi64_si128(x1, k, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2b);
  k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
  x2b = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k, 0x00), x2b);
  // Barrett reduction to 32 bits.
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
  x2b = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k, 0x10);
  x2b = _mm_clmulepi64_si128(_mm_and_si128(x2b, mask32), k, 0x00);
  x1 = _mm_xor_si128(x1, x2b);
  return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}
#undef CLMUL_TARGET

bool hasClmul() {
  static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return has;
}
#endif
}  // namespace

uint32_t Crc32::compute(const uint8_t* bytes, size_t offset, size_t length, uint32_t crc) {
  const uint8_t* p = bytes + offset;
  crc = ~crc;
#if defined(__x86_64__)
  if (length >= 64 && hasClmul()) {
    size_t folded = length & ~size_t{15};
    crc = updateWithClmul(crc, p, folded);
    p += folded;
    length -= folded;
  }
#endif
  return ~updateWithTables(crc, p, length);
}

uint32_t Crc32::computeWithTables(const uint8_t* bytes, size_t offset, size_t length, uint32_t crc) {
  return ~updateWithTables(~crc, bytes + offset, length);
}

}  // namespace zelvat
