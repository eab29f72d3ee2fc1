#pragma once
// Where a request came from, as its top Via says: the "received" and
// "rport" parameters (set from the packet's real source) win over the
// sent-by the sender wrote.
#include <string>

namespace pjw {

struct ViaSource {
  bool valid = false;
  std::string host;
  int port = 5060;
};

ViaSource viaSource(const std::string& via);

}  // namespace pjw
