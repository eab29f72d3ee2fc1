// The Vias of a head (head_check.h): every one as the engine writes it
// (via.h), since belle-sip drops one it cannot parse. The top one says
// where the answer goes: a message without it is refused (a request left
// without a Via was never answered). The ones below it are only copied
// into the answer: from the first one that cannot be read on they are left
// out, and the answer goes back no further than the hop above them (a
// proxy relays what a caller's odd Via holds; leaving out only that one
// would make the answer skip a hop).
#include "header_names.h"
#include "head_scan.h"
#include "via.h"

namespace pjw {

void checkViasLine(HeadScan& scan, ViasState& state, const ScannedLine& at) {
  if (!isStackHeader(at.header.name, "via")) return;
  std::string via;
  for (std::optional<std::string>& parm : writtenViaParms(at.header.value(), !state.viaSeen)) {
    if (state.lowerLeftOut) break;
    if (!parm && !state.viaSeen) {
      scan.beyond("a top Via the stack cannot read");
      break;
    }
    if (!parm) {
      state.lowerLeftOut = true;
      scan.verdict().leftOut = "the Vias below the top one from one the stack cannot read";
      break;
    }
    // A request's top Via with a port the stack cannot use asks for its
    // real source instead.
    if (!state.viaSeen && !state.topSeen) {
      if (std::optional<std::string> toSource = topViaToSource(*parm)) parm = std::move(toSource);
    }
    state.viaSeen = true;
    via += (via.empty() ? "" : ", ") + *parm;
  }
  state.topSeen = true;
  if (via.empty() && state.viaSeen) {
    scan.remove(at);
  } else if (!via.empty() && "Via: " + via != at.line) {
    scan.write(at, "Via: " + via);
  }
}

}  // namespace pjw
