#pragma once
#include <algorithm>
// Small helpers shared by the storage tests.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zelvat_ce/binary/binary_writer.h"
#include "zelvat_ce/registry/type_registry.h"
#include "zelvat_ce/util/logger.h"

namespace zelvat_test {

// Bitwise CRC-32 (IEEE, reflected 0xEDB88320), written independently of the
// engine's table-driven zlib path.
inline uint32_t referenceCrc32(const uint8_t* p, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

inline std::vector<uint8_t> hex(const std::string& text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// The frames back to back, as the engine writes them.
inline std::vector<uint8_t> encodeFrames(const std::vector<zelvat::Frame>& list) {
  zelvat::TypeRegistryImpl reg;
  zelvat::BinaryWriterImpl w(reg);
  for (const auto& f : list) w.writeFrame(f, std::nullopt);
  return w.toBytes();
}

inline std::vector<uint8_t> readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The rescue copies of box `box` in `folder` ("<box>.zelvat.corrupt-<ms>").
inline std::vector<std::filesystem::path> rescueCopies(const std::filesystem::path& folder, const std::string& box) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().filename().string().rfind(box + ".zelvat.corrupt-", 0) == 0) out.push_back(e.path());
  return out;
}

inline void writeFile(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::string readText(const std::filesystem::path& p) {
  auto b = readFile(p);
  return std::string(b.begin(), b.end());
}

// Collects the engine's console lines while alive.
class LogCapture {
 public:
  LogCapture() {
    zelvat::Logger::output = [this](const std::string& line) { lines.push_back(line); };
  }
  ~LogCapture() { zelvat::Logger::output = nullptr; }
  bool contains(const std::string& text) const {
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  size_t count(const std::string& text) const {
    size_t n = 0;
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  std::vector<std::string> lines;
};

// Walks the frames of a box file and checks every stored CRC against the
// reference CRC; returns the number of frames or -1 on the first mismatch.
// A box file that is open ends in zero bytes reserved for appends; with
// `open`, they end the frames.
inline long verifyFrames(const std::vector<uint8_t>& file, bool open = false) {
  size_t off = 0;
  long frames = 0;
  while (off + 4 <= file.size()) {
    if (open && std::all_of(file.begin() + static_cast<long>(off), file.end(), [](uint8_t b) { return b == 0; }))
      return frames;
    uint32_t len = file[off] | file[off + 1] << 8 | file[off + 2] << 16 | uint32_t(file[off + 3]) << 24;
    if (len < 8 || off + len > file.size()) return -1;
    const uint8_t* c = file.data() + off + len - 4;
    uint32_t stored = c[0] | c[1] << 8 | c[2] << 16 | uint32_t(c[3]) << 24;
    if (referenceCrc32(file.data() + off, len - 4) != stored) return -1;
    off += len;
    ++frames;
  }
  return off == file.size() ? frames : -1;
}

// The bytes of each frame of a whole box file, read as verifyFrames reads
// them; empty when the file does not pass.
inline std::vector<std::vector<uint8_t>> frameBytes(const std::vector<uint8_t>& file) {
  std::vector<std::vector<uint8_t>> frames;
  if (verifyFrames(file) < 0) return frames;
  for (size_t off = 0; off < file.size();) {
    uint32_t len = file[off] | file[off + 1] << 8 | file[off + 2] << 16 | uint32_t(file[off + 3]) << 24;
    frames.emplace_back(file.begin() + static_cast<long>(off), file.begin() + static_cast<long>(off + len));
    off += len;
  }
  return frames;
}

// The deletion frame of an integer key, as the engine writes it.
inline std::vector<uint8_t> deletionFrame(uint32_t key) {
  std::vector<uint8_t> f = {13, 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(key >> (8 * i)));
  uint32_t crc = referenceCrc32(f.data(), f.size());
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  return f;
}

// Where each frame of a whole box file starts.
inline std::vector<size_t> frameStarts(const std::vector<uint8_t>& file) {
  std::vector<size_t> starts;
  for (size_t off = 0; off + 4 <= file.size();) {
    starts.push_back(off);
    off += file[off] | file[off + 1] << 8 | file[off + 2] << 16 | uint32_t(file[off + 3]) << 24;
  }
  return starts;
}

}  // namespace zelvat_test
