// What of an answer the phone refuses, or takes without a part, before the
// stack reads it (head_check.h): answers the stack would follow or wait on
// without telling anyone.
#include <array>

#include "header_names.h"
#include "head_scan.h"

namespace pjw {
namespace {

constexpr std::array<std::string_view, 5> kCarried{"via", "from", "to", "call-id", "cseq"};

// `head` (lines ended by CRLF) without its lines of the header `lowerName`
// (as the stack names headers: compact names too).
std::string withoutHeader(std::string_view head, std::string_view lowerName) {
  std::string kept;
  for (std::size_t pos = 0; pos < head.size();) {
    const std::size_t eol = std::min(head.find("\r\n", pos), head.size());
    const std::size_t next = std::min(eol + 2, head.size());
    const std::optional<HeaderLine> header = pos == 0 ? std::nullopt : headerLine(head.substr(pos, eol - pos));
    if (!header || !isStackHeader(header->name, lowerName)) kept.append(head.substr(pos, next - pos));
    pos = next;
  }
  return kept;
}

bool ends(const HeadScan& scan, std::string_view lowerMethod) {
  return equalsLower(scan.verdict().cseqMethod, lowerMethod);
}

}  // namespace

void noteAnswerLine(HeadScan& scan, AnswerState& state, const ScannedLine& at) {
  if (!scan.answer() || trimmedBlanks(at.header.value()).empty()) return;
  for (std::size_t k = 0; k < kCarried.size(); ++k) {
    if (isStackHeader(at.header.name, kCarried[k])) state.carried[k] = true;
  }
}

void checkAnswerEnd(HeadScan& scan, const AnswerState& state, const ChallengesState& challenges) {
  if (!scan.answer()) return;
  // belle-sip crashed on an answer to a REGISTER without the headers every
  // answer carries.
  for (std::size_t k = 0; k < kCarried.size(); ++k) {
    if (!state.carried[k]) scan.beyond("an answer without " + std::string(kCarried[k]));
  }
  const int status = scan.start()->status;
  // belle-sip's refresher follows a 3xx answer to a request it refreshes
  // at once, to whatever its Contact names: a registrar that redirected to
  // itself had 12,000-16,000 REGISTERs in 15 s (a SUBSCRIBE: 11,000 in
  // 5 s), and one that redirected elsewhere would move the account's
  // registration, and its next credentials, to another host. The account
  // registers and subscribes only where it is set to.
  if (status / 100 == 3 && (ends(scan, "register") || ends(scan, "subscribe"))) {
    scan.beyond("a redirect of a refreshed request");
  }
  // A 401 or 407 without a challenge the stack answers left the request
  // waiting for credentials for good, told to no one: a REGISTER "in
  // progress", a call never ended, a subscription never answered.
  if ((status == 401 || status == 407) && challenges.answerable == 0) {
    scan.beyond("a challenge the phone cannot answer");
  }
  // A 491 (a request pending within a dialog, which a REGISTER never is)
  // has belle-sip's refresher register again within 10 s and tell no one:
  // a registrar that answered only that left the account "in progress"
  // for good. Refused, it is a failure the account hears of.
  if (status == 491 && ends(scan, "register")) scan.beyond("a 491 to a REGISTER");
}

void leaveOutOfAnswer(HeadScan& scan) {
  // belle-sip's refresher retries a REGISTER answered 404, 480 or 500 with
  // a Retry-After by that time, telling no one: the account stayed "in
  // progress" as long (an hour for "Retry-After: 3600"). Without it the
  // failure is told, and the account retries by its own pace.
  if (!scan.answer()) return;
  const int status = scan.start()->status;
  if ((status != 404 && status != 480 && status != 500) || !ends(scan, "register")) return;
  HeadVerdict& verdict = scan.verdict();
  const std::string_view head = verdict.written ? std::string_view(*verdict.written) : scan.head();
  std::string kept = withoutHeader(head, "retry-after");
  if (kept.size() != head.size()) verdict.written = std::move(kept);
}

}  // namespace pjw
