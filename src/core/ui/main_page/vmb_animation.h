#pragma once
// The voicemail badge animation the main page owns and the top bar, the
// sidebar and the voicemail button share: a value from 0.0 to 1.0 over
// 1 s. It either runs to a target with an ease-out curve or swings back
// and forth until told otherwise. The value is computed from the clock, so
// views read it on every frame; listeners hear when a run starts or stops.
#include "config/enum_names.h"
#include "helper/observe.h"
#include "runtime/clock.h"

enum class VmbAnimationChange { started, stopped };

template <>
struct EnumInfo<VmbAnimationChange> {
  static constexpr std::string_view typeName = "VmbAnimationChange";
  static constexpr std::array<std::string_view, 2> names{"started", "stopped"};
};

class VmbAnimation : public Notifier<ChangeEvent<VmbAnimationChange>> {
 public:
  static constexpr rt::Duration kDuration = std::chrono::seconds(1);

  double value() const;
  bool isAnimating() const;
  bool isRepeating() const { return repeating_; }
  // Runs from the current value to `target` (ease-out), over the part of
  // one second that the distance takes.
  void animateTo(double target);
  // Swings between 0.0 and 1.0 until stopped or animated to a target.
  void repeatReverse();
  // Holds the current value.
  void stop();

 private:
  double from_ = 0.0;
  double to_ = 0.0;
  rt::TimePoint start_{};
  rt::Duration length_{0};
  bool repeating_ = false;
};
