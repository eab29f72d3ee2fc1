#include "helper/boot_timing.h"

BootTiming& BootTiming::instance() {
  thread_local BootTiming timing;
  return timing;
}
