/*
 * Computes a value between 0.0 and 1.0 from the clock alone, so no timer advances it. Starting or
 * stopping a run only rewrites the start time, length and end points that value() reads, then
 * notifies listeners.
 */
#include "ui/main_page/vmb_animation.h"

#include <algorithm>
#include <cmath>

namespace {
double seconds(std::chrono::duration<double> d) { return d.count(); }
}  // namespace

double VmbAnimation::value() const {
  double elapsed = seconds(rt::now() - start_);
  if (repeating_) {
    // One way takes the whole duration; even passes rise, odd ones fall.
    double pass = elapsed / seconds(kDuration);
    double part = pass - std::floor(pass);
    // At 1.25 s, pass is 1.25 and part 0.25; the pass is odd, so the result is 0.75.
    return static_cast<long>(std::floor(pass)) % 2 == 0 ? part : 1.0 - part;
  }
  if (length_.count() <= 0 || elapsed >= seconds(length_)) return to_;
  double t = elapsed / seconds(length_);
  double eased = 1.0 - (1.0 - t) * (1.0 - t);  // ease-out
  return from_ + (to_ - from_) * eased;
}

bool VmbAnimation::isAnimating() const { return repeating_ || (rt::now() - start_) < length_; }

void VmbAnimation::animateTo(double target) {
  // Must be read before the fields change, since value() depends on them. Going from 0.25 to 1.0
  // then lasts 0.75 s.
  double current = value();
  target = std::clamp(target, 0.0, 1.0);
  repeating_ = false;
  from_ = current;
  to_ = target;
  start_ = rt::now();
  length_ = std::chrono::duration_cast<rt::Duration>(kDuration * std::abs(target - current));
  notify({VmbAnimationChange::started});
}

void VmbAnimation::repeatReverse() {
  repeating_ = true;
  start_ = rt::now();
  notify({VmbAnimationChange::started});
}

void VmbAnimation::stop() {
  double current = value();
  repeating_ = false;
  from_ = to_ = current;
  length_ = rt::Duration(0);
  notify({VmbAnimationChange::stopped});
}
