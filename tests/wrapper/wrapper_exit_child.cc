// A host that ends with a call up and without "destroy": it registers at
// the kamailio on the port given, calls the sipp on the other port given,
// says "in call" once the call is confirmed and returns from main. The
// process must end with the status main returned.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "wrapper_driver.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string kamailio = argv[2];
  const std::string peer = argv[3];
  WrapperDriver driver(argv[1]);
  if (!driver.loaded() || driver.init() != 0) return 3;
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
