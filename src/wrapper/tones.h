#pragma once
// Busy and call-waiting tones by country, rendered as 8 kHz 16-bit mono WAV.
#include <string>
#include <vector>

namespace pjw {

struct ToneSegment {
  int freq1 = 0;  // Hz; 0 with freq2 0 is silence
  int freq2 = 0;
  int ms = 0;
};

// "busy" or "knock"; country is a lower-case code ("de", "us", ...), others
// get the European tone. Empty for an unknown tone name.
std::vector<ToneSegment> toneCadence(const std::string& tone, const std::string& country);

std::string renderWav(const std::vector<ToneSegment>& cadence);

}  // namespace pjw
