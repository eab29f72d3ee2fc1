#include "bye_challenges.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sip_text.h"

namespace pjw {
namespace {

constexpr std::size_t kCallsKept = 256;

std::mutex mutex;
// The Call-ID of each call whose BYE was challenged, and that BYE's CSeq
// number; the newest last.
std::deque<std::pair<std::string, std::string>> challenged;

}  // namespace

bool isSecondByeChallenge(std::string_view head) {
  if (head.rfind("SIP/2.0 401 ", 0) != 0 && head.rfind("SIP/2.0 407 ", 0) != 0) return false;
  const std::vector<std::string_view> cseqs = headerValues(head, {"cseq"});
  const std::vector<std::string_view> callIds = headerValues(head, {"call-id", "i"});
  if (cseqs.empty() || callIds.empty()) return false;
  // "number method", as the stack's reader wrote it.
  const std::string_view cseq = cseqs.front();
  const std::size_t blank = cseq.find(' ');
  if (blank == std::string_view::npos || cseq.substr(cseq.rfind(' ') + 1) != "BYE") return false;
  const std::string_view number = cseq.substr(0, blank);
  std::lock_guard lock(mutex);
  const auto seen = std::find_if(challenged.begin(), challenged.end(),
                                 [&callIds](const auto& call) { return call.first == callIds.front(); });
  if (seen != challenged.end()) return seen->second != number;  // a retransmitted first challenge is none
  if (challenged.size() == kCallsKept) challenged.pop_front();
  challenged.emplace_back(std::string(callIds.front()), std::string(number));
  return false;
}

}  // namespace pjw
