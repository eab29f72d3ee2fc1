#include "app/app_main.h"

#include "channel/app_channel.h"
#include "helper/boot_timing.h"
#include "runtime/worker.h"

void appMain(const CoreHost& host) {
  // The GTK main thread is the main worker; its loop is GTK's.
  rt::Worker::adoptCurrentThread("main");
  BootTiming::instance().setStep("created");
  // Main-worker code reaches the runner (locale formats, click-to-dial key) through it.
  setAppChannel(host.channel);
  // The entry takes no arguments of its own; the runner's are accepted and unused.
  (void)host.arguments;
}
