#pragma once
// The audio section ("sound"); the SIP worker hands the jitter-buffer
// settings to the SIP engine when it starts.
#include "config/stored_type.h"
#include <optional>
#include <string>

#include "config/enum_names.h"
#include "config/section.h"

enum class JitterBufferDiscardAlgorithm { none, static_, progressive };

template <>
struct EnumInfo<JitterBufferDiscardAlgorithm> {
  static constexpr std::string_view typeName = "JitterBufferDiscardAlgorithm";
  static constexpr std::array<std::string_view, 3> names{"none", "static", "progressive"};
};

class Sound : public Section<Sound> {
 public:
  static constexpr const char* kInnerMapName = "sound";
  static const FieldTable<Sound>& fields();

  static constexpr int kDefaultJitterBufferInit = 40;

  std::string captureDevice;
  std::string playbackDevice;
  std::optional<std::string> ringableDevice = "";
  std::optional<bool> ignoreHidEvents = false;
  std::optional<bool> useOwnRingtone = false;
  std::optional<int> jitterBufferInit = kDefaultJitterBufferInit;
  std::optional<JitterBufferDiscardAlgorithm> jitterBufferDiscard = JitterBufferDiscardAlgorithm::static_;

  // What the SIP engine gets: null as the defaults, the algorithm as index.
  int jitterBufferInitForEngine() const { return jitterBufferInit.value_or(kDefaultJitterBufferInit); }
  int jitterBufferDiscardForEngine() const {
    return static_cast<int>(enumIndex(jitterBufferDiscard.value_or(JitterBufferDiscardAlgorithm::static_)));
  }
};

// Stored type ids (fixed forever).
STORED_TYPE(JitterBufferDiscardAlgorithm, 36)
STORED_TYPE(Sound, 20)
