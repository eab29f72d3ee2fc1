/*
 * Appends raw sample bytes to a file and, after each block, rewrites the 44-byte header at its
 * start with the new sizes, under one mutex shared with the byte count.
 */
#include "media/wav_writer.h"

#include <array>

namespace media {
namespace {

constexpr std::uint32_t kHeaderBytes = 44;

// Lowest byte first, as WAV requires, whatever the host's byte order: 8000 (0x1F40) becomes 40 1F
// 00 00.
void put32(std::array<char, kHeaderBytes>& h, int at, std::uint32_t v) {
  for (int i = 0; i < 4; i++) h[static_cast<std::size_t>(at + i)] = static_cast<char>((v >> (8 * i)) & 0xff);
}
void put16(std::array<char, kHeaderBytes>& h, int at, std::uint16_t v) {
  h[static_cast<std::size_t>(at)] = static_cast<char>(v & 0xff);
  h[static_cast<std::size_t>(at + 1)] = static_cast<char>(v >> 8);
}

}  // namespace

WavWriter::WavWriter(const std::filesystem::path& path, int sampleRate)
    : out_(path, std::ios::binary | std::ios::trunc), sampleRate_(sampleRate) {
  writeHeader();
}

void WavWriter::append(const std::uint8_t* data, std::size_t size) {
  std::lock_guard lock(mutex_);
  // After a failed open or write, samples are dropped silently and the count stays as it was.
  if (!out_) return;
  // writeHeader() leaves the position at byte 44, so without this seek new samples would overwrite
  // the first ones.
  out_.seekp(0, std::ios::end);
  out_.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  dataBytes_ += static_cast<std::uint32_t>(size);
  writeHeader();
}

std::size_t WavWriter::dataBytes() const {
  std::lock_guard lock(mutex_);
  return dataBytes_;
}

// Takes no lock: append() already holds the non-recursive mutex.
void WavWriter::writeHeader() {
  std::array<char, kHeaderBytes> h{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
  // The RIFF size leaves out its own first 8 bytes: 320 data bytes give 356.
  put32(h, 4, 36 + dataBytes_);
  put32(h, 16, 16);
  put16(h, 20, 1);  // PCM
  put16(h, 22, 1);  // mono
  put32(h, 24, static_cast<std::uint32_t>(sampleRate_));
  put32(h, 28, static_cast<std::uint32_t>(sampleRate_) * 2);
  put16(h, 32, 2);
  put16(h, 34, 16);
  h[36] = 'd';
  h[37] = 'a';
  h[38] = 't';
  h[39] = 'a';
  put32(h, 40, dataBytes_);
  out_.seekp(0);
  out_.write(h.data(), kHeaderBytes);
  out_.flush();
}

}  // namespace media
