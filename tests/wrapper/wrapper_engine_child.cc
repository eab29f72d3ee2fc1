// A process that runs the engine on the null device, with a tone playing,
// says "ready" and waits to be killed: the test looks for files the engine
// left behind when its process ended without a clean shutdown.
#include <unistd.h>

#include <cstdio>

#include "wrapper_driver.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  WrapperDriver driver(argv[1]);
  if (!driver.loaded() || driver.init() != 0) return 3;
  driver.send({{"what", "disableSoundDevice"}});
  driver.send({{"what", "playTone"}, {"tone", "busy"}, {"country", "de"}});
  // Answered after the requests before it: the null device and the tone are set up.
  driver.send({{"what", "queryAudioDevices"}});
  if (!driver.waitFor("onListAudioDevices")) return 4;
  std::printf("ready\n");
  std::fflush(stdout);
  sleep(60);  // bounded: the test kills it long before
  return 5;
}
