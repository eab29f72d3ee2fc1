// A host that ends with a call up and without "destroy": it registers at
// the kamailio on the port given, calls the sipp on the other port given,
// says "in call" once the call is confirmed and returns from main. Its
// wake-up callback reaches into the host's own state, which main's return
// takes away, as a real host's does: a wake-up after that ends the process
// with status 9. The process must end with the status main returned.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "wrapper_driver.h"

namespace {

std::atomic<bool> hostGone{false};

// What the wake-up callback of a host reaches: here only a mark that it is gone.
struct HostState {
  ~HostState() { hostGone = true; }
};

void onFetch() {
  if (!hostGone) return;
  static const char kText[] = "woken up after the host was gone\n";
  (void)!write(2, kText, sizeof kText - 1);
  _exit(9);
}

char* copyText(const char* text) {
  char* copy = static_cast<char*>(std::malloc(std::strlen(text) + 1));
  std::strcpy(copy, text);
  return copy;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string kamailio = argv[2];
  const std::string peer = argv[3];
  HostState host;
  WrapperDriver driver(argv[1]);
  if (!driver.loaded() || driver.init() != 0) return 3;
  // A second init while the engine runs changes only the wake-up.
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  auto init = reinterpret_cast<int (*)(void (*)(), char*, char*, int, int)>(dlsym(library, "pj_wrapper_init"));
  if (init == nullptr || init(&onFetch, copyText("exit test"), copyText(""), 40, 1) != 0) return 7;
  driver.send({{"what", "disableSoundDevice"}});
  driver.send({{"what", "register"}, {"regUri", "sip:exit@127.0.0.1:" + kamailio + ";transport=TCP"},
               {"id", "sip:exit@127.0.0.1"}, {"username", "exit"}, {"password", "secret"},
               {"codecs", {{"PCMU", 150}}}});
  auto added = driver.waitFor("accountAdded");
  if (!added || (*added)["status"] != 0) return 4;
  if (!driver.waitFor("onRegState", [](const Json& e) { return e["code"] == 200; })) return 5;
  driver.send({{"what", "newCall"}, {"target", "sip:peer@127.0.0.1:" + peer}, {"hidden", false},
               {"accId", (*added)["accId"]}, {"headers", Json::object()}});
  if (!driver.waitFor("onCallState", [](const Json& e) { return e["state"] == 5; })) return 6;
  std::printf("in call\n");
  std::fflush(stdout);
  return 0;
}
