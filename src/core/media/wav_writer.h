#pragma once
// A 16-bit mono PCM WAV file that grows while samples arrive; its header is
// kept valid after every write, so the file can be read at any time.
// Thread-safe.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace media {

class WavWriter {
 public:
  WavWriter(const std::filesystem::path& path, int sampleRate);
  void append(const std::uint8_t* data, std::size_t size);
  std::size_t dataBytes() const;

 private:
  void writeHeader();

  mutable std::mutex mutex_;
  std::ofstream out_;
  int sampleRate_;
  std::uint32_t dataBytes_ = 0;
};

}  // namespace media
