// The numbers of a head the stack computes with, read once and written anew
// (stack_numbers.h), and the CSeq's method: which request an answer ends
// (head_check.h).
#include "head_scan.h"
#include "stack_numbers.h"

namespace pjw {

void checkNumbersLine(HeadScan& scan, NumbersState& state, const ScannedLine& at) {
  const std::string_view name = at.header.name;
  const std::string_view value = at.header.value();
  state.expiresSeen = state.expiresSeen || equalsLower(name, "expires");
  std::optional<WrittenLine> numbered = stackTimeLine(name, value);
  if (!numbered) numbered = stackCountLine(name, value);
  if (numbered) {
    if (!numbered->why.empty()) scan.beyond(std::move(numbered->why));
    else if (numbered->line != at.line) scan.write(at, numbered->line);
  }
  // The method of the first CSeq: whether an answer ends a REGISTER, as
  // the stack reads the line (the blanks between number and method may be
  // tabs, which a look for a space missed).
  if (equalsLower(name, "cseq") && !state.cseqSeen) {
    state.cseqSeen = true;
    if (const std::optional<CSeq> cseq = readCSeq(value)) scan.verdict().cseqMethod = std::string(cseq->method);
  }
}

void checkNumbersEnd(HeadScan& scan, const NumbersState& state) {
  // A SUBSCRIBE may leave its Expires out (its package's default applies);
  // liblinphone copied the SUBSCRIBE's Expires into its 200 unchecked, and
  // one without it ended the engine.
  if (scan.request() && !state.expiresSeen && scan.start()->method == "SUBSCRIBE") {
    scan.append("Expires: " + std::to_string(kDefaultSubscribeSeconds));
  }
}

}  // namespace pjw
