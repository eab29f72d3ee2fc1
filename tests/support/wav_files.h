/*
 * Writes sine tones through the project's WAV writer and reads recordings back into samples that a
 * test can measure. The reader expects the sample data right after a 44-byte header and does not
 * search for chunks or check the format. Durations are the sample count divided by the rate from
 * the header.
 */
#pragma once
// Tone files for playback tests and a reader for what a recording sink
// wrote (16-bit mono PCM WAV).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "media/wav_writer.h"

namespace wavtest {

// A sine tone of `ms` milliseconds at `hz`, 16 kHz mono.
inline void writeTone(const std::filesystem::path& path, int ms, double hz = 440.0) {
  constexpr int kRate = 16000;
  media::WavWriter writer(path, kRate);
  std::vector<std::uint8_t> bytes;
  // At 16 kHz, 250 ms make 4000 samples.
  int samples = kRate * ms / 1000;
  for (int i = 0; i < samples; i++) {
    auto v = static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * hz * i / kRate));
    // Low byte first, the order WAV data has.
    bytes.push_back(static_cast<std::uint8_t>(v & 0xff));
    bytes.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
  }
  writer.append(bytes.data(), bytes.size());
}

struct Recording {
  int sampleRate = 0;
  std::vector<std::int16_t> samples;
  double seconds() const { return sampleRate ? static_cast<double>(samples.size()) / sampleRate : 0; }
  // Seconds of samples louder than a whisper.
  double audibleSeconds() const {
    size_t loud = 0;
    for (auto s : samples) loud += std::abs(s) > 300 ? 1 : 0;
    // A rate of 0, as in a default Recording, gives 0 instead of a division by zero.
    return sampleRate ? static_cast<double>(loud) / sampleRate : 0;
  }
};

inline Recording readWav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 44) throw std::runtime_error("no WAV header in " + path.string());
  auto u32 = [&](size_t at) {
    // Through unsigned char, because a negative char would fill the upper bits with ones.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
  };
  Recording r;
  r.sampleRate = static_cast<int>(u32(24));
  // A header may claim more data than the file holds; the bytes really there are the limit.
  size_t data = std::min<size_t>(u32(40), bytes.size() - 44);
  // An odd last byte is left out: 5 bytes give 2 samples.
  for (size_t i = 0; i + 1 < data; i += 2) {
    r.samples.push_back(static_cast<std::int16_t>(static_cast<unsigned char>(bytes[44 + i]) |
                                                  static_cast<unsigned char>(bytes[45 + i]) << 8));
  }
  return r;
}

// The recordings a wavFolder output made, oldest player first.
inline std::vector<std::filesystem::path> recordings(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  if (!std::filesystem::exists(folder)) return files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path());
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    // Compares the number from the eighth character on, so 10 comes after 2. A name without digits
    // there makes stoi or substr throw.
    auto n = [](const std::filesystem::path& p) { return std::stoi(p.stem().string().substr(7)); };
    return n(a) < n(b);
  });
  return files;
}

}  // namespace wavtest
