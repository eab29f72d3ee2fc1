#include "bye_challenges.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sip_text.h"
#include "via.h"

namespace pjw {
namespace {

constexpr std::size_t kCallsKept = 256;

std::mutex mutex;
// The top-Via branches of the BYEs the phone sent, the newest last.
std::deque<std::string> sentByes;
// The Call-ID of each call whose BYE was challenged, and the top-Via branch
// of that BYE; the newest last.
std::deque<std::pair<std::string, std::string>> challenged;

}  // namespace

void noteSentRequest(std::string_view written) {
  if (written.rfind("BYE ", 0) != 0) return;
  const std::optional<std::string_view> branch = topViaBranch(written.substr(0, written.find("\r\n\r\n")));
  if (!branch) return;
  std::lock_guard lock(mutex);
  if (std::find(sentByes.begin(), sentByes.end(), *branch) != sentByes.end()) return;  // sent again
  if (sentByes.size() == kCallsKept) sentByes.pop_front();
  sentByes.emplace_back(*branch);
}

bool isSecondByeChallenge(std::string_view head) {
  if (head.rfind("SIP/2.0 401 ", 0) != 0 && head.rfind("SIP/2.0 407 ", 0) != 0) return false;
  const std::vector<std::string_view> cseqs = headerValues(head, {"cseq"});
  const std::vector<std::string_view> callIds = headerValues(head, {"call-id", "i"});
  const std::optional<std::string_view> branch = topViaBranch(head);
  if (cseqs.empty() || callIds.empty() || !branch) return false;
  // "number method", as the stack's reader wrote it.
  const std::string_view cseq = cseqs.front();
  if (cseq.substr(cseq.rfind(' ') + 1) != "BYE") return false;
  // belle-sip matches an answer to its request by branch and method alone:
  // a challenge to the BYE sent with credentials, written with the first
  // BYE's CSeq number, reached liblinphone all the same. A retransmitted
  // first challenge carries the first BYE's branch.
  std::lock_guard lock(mutex);
  // A call whose BYE was challenged keeps that BYE's branch here, whatever
  // BYEs were sent since (each forked answer of another call brings one:
  // 260 of them pushed the BYE with credentials out of the sent ones).
  const auto seen = std::find_if(challenged.begin(), challenged.end(),
                                 [&callIds](const auto& call) { return call.first == callIds.front(); });
  if (seen != challenged.end()) return seen->second != *branch;
  // A first challenge only to a BYE of the phone's: others would push its
  // calls out of the table.
  if (std::find(sentByes.begin(), sentByes.end(), *branch) == sentByes.end()) return false;
  if (challenged.size() == kCallsKept) challenged.pop_front();
  challenged.emplace_back(std::string(callIds.front()), std::string(*branch));
  return false;
}

}  // namespace pjw
