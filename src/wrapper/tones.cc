/*
 * Turns a tone name and country code into a list of timed segments, and such a list into a
 * complete WAV file held in a string. The segment list is all that links the two steps:
 * toneCadence picks frequencies and durations, renderWav synthesises them at kRate. An unknown
 * tone name gives an empty list, which renders as a header without samples.
 */
#include "tones.h"

#include <cmath>
#include <cstdint>
#include <numbers>

namespace pjw {
namespace {

constexpr int kRate = 8000;
constexpr int kBusyCycles = 4;  // the worker stops or replays it

std::vector<ToneSegment> repeat(const std::vector<ToneSegment>& cycle, int times) {
  std::vector<ToneSegment> out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), cycle.begin(), cycle.end());
  return out;
}

// Low byte first, as WAV requires, whatever the byte order of the host.
void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v & 0xffff));
  put16(out, static_cast<uint16_t>(v >> 16));
}

}  // namespace

std::vector<ToneSegment> toneCadence(const std::string& tone, const std::string& country) {
  const bool northAmerica = country == "us" || country == "ca";
  const bool britain = country == "gb" || country == "uk" || country == "ie";
  if (tone == "busy") {
    if (northAmerica) return repeat({{480, 620, 500}, {0, 0, 500}}, kBusyCycles);
    if (britain) return repeat({{400, 0, 375}, {0, 0, 375}}, kBusyCycles);
    if (country == "fr") return repeat({{440, 0, 500}, {0, 0, 500}}, kBusyCycles);
    if (country == "de" || country == "at") return repeat({{425, 0, 480}, {0, 0, 480}}, kBusyCycles);
    return repeat({{425, 0, 500}, {0, 0, 500}}, kBusyCycles);
  }
  if (tone == "knock") {
    if (northAmerica) return {{440, 0, 300}, {0, 0, 200}};
    if (britain) return {{400, 0, 100}, {0, 0, 2500}};
    return {{425, 0, 200}, {0, 0, 200}, {425, 0, 200}, {0, 0, 200}};
  }
  return {};
}

std::string renderWav(const std::vector<ToneSegment>& cadence) {
  std::string samples;
  for (const ToneSegment& s : cadence) {
    // 375 ms gives 3000 samples; a fraction of a sample is cut off.
    const int count = s.ms * kRate / 1000;
    for (int i = 0; i < count; ++i) {
      double value = 0;
      const double t = static_cast<double>(i) / kRate;
      if (s.freq1 > 0) value += std::sin(2 * std::numbers::pi * s.freq1 * t);
      if (s.freq2 > 0) value += std::sin(2 * std::numbers::pi * s.freq2 * t);
      // Two sines add up to at most 2, so the peak of 12000 stays within 16 bits; a larger factor
      // must keep that room.
      put16(samples, static_cast<uint16_t>(static_cast<int16_t>(value * 6000)));
    }
  }
  std::string wav = "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 36 of the 44 header bytes count, plus the
  // samples.
  put32(wav, static_cast<uint32_t>(36 + samples.size()));
  wav += "WAVEfmt ";
  put32(wav, 16);
  put16(wav, 1);  // PCM
  put16(wav, 1);  // mono
  put32(wav, kRate);
  put32(wav, kRate * 2);
  put16(wav, 2);
  put16(wav, 16);
  wav += "data";
  put32(wav, static_cast<uint32_t>(samples.size()));
  return wav + samples;
}

}  // namespace pjw
