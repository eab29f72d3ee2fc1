#include "app/app_main.h"

#include "helper/boot_timing.h"
#include "runtime/worker.h"

void appMain(const CoreHost& host) {
  // The GTK main thread is the main worker; its loop is GTK's.
  rt::Worker::adoptCurrentThread("main");
  BootTiming::instance().setStep("created");
  // The entry takes no arguments of its own; the runner's are accepted and unused.
  (void)host.arguments;
}
