/*
 * Counts presses, restarts the pending reset on each one and notifies observers of the change.
 */
#include "press_counter_model.h"

void PressCounterModel::press() {
  count_++;
  if (count_ % 3 == 0) context_.showToast("third press");
  reset_.cancel();
  reset_ = rt::startTimer(std::chrono::seconds(10), [this] {
    count_ = 0;
    notify({PressChange::count});
  });
  notify({PressChange::count});
}
