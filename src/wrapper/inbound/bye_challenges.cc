#include "bye_challenges.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "sip_fields.h"
#include "via.h"

namespace pjw {
namespace {

struct SentBye {
  enum class State { open, challenged, ended };
  std::string branch;
  std::string callId;
  std::string dialog;  // its Call-ID and To tag, as the phone wrote them
  std::chrono::steady_clock::time_point sentAt;
  State state = State::open;
  // Another BYE in the same dialog was challenged before this one was
  // written (this one carries the credentials).
  bool afterChallenge = false;
};

std::mutex mutex;
std::vector<SentBye> byes;  // the oldest first

std::vector<SentBye>::iterator byeOf(std::string_view branch) {
  return std::find_if(byes.begin(), byes.end(), [branch](const SentBye& bye) { return bye.branch == branch; });
}

// Room for one more BYE of the call: BYEs past their time go, then the
// oldest finally answered one (of the call, when the call is at its
// bound). False when every BYE that could go is still open or challenged.
bool makeRoom(const std::string& callId, std::chrono::steady_clock::time_point now) {
  std::erase_if(byes, [now](const SentBye& bye) { return now - bye.sentAt > kByeKept; });
  const bool callFull = static_cast<std::size_t>(std::count_if(byes.begin(), byes.end(), [&callId](const SentBye& bye) {
                          return bye.callId == callId;
                        })) >= kByesKeptPerCall;
  if (!callFull && byes.size() < kByesKept) return true;
  const auto ended = std::find_if(byes.begin(), byes.end(), [&callId, callFull](const SentBye& bye) {
    return bye.state == SentBye::State::ended && (!callFull || bye.callId == callId);
  });
  if (ended == byes.end()) return false;
  byes.erase(ended);
  return true;
}

}  // namespace

void noteSentRequest(std::string_view written) {
  written = written.substr(0, std::min(written.find("\r\n\r\n"), written.size()));
  const std::optional<StartLine> start = startLineOf(written);
  if (!start || start->answer || start->method != "BYE") return;
  const std::optional<std::string_view> branch = topViaBranch(written);
  if (!branch) return;
  const std::optional<std::string> dialog = dialogOf(written);
  const std::string callId(callIdOf(written).value_or(""));
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex);
  if (byeOf(*branch) != byes.end()) return;  // sent again
  if (!makeRoom(callId, now)) return;
  SentBye bye{std::string(*branch), callId, dialog.value_or(""), now};
  bye.afterChallenge = dialog && std::any_of(byes.begin(), byes.end(), [&bye](const SentBye& other) {
                         return other.dialog == bye.dialog && other.state == SentBye::State::challenged;
                       });
  byes.push_back(std::move(bye));
}

std::optional<std::string> byeChallengeRefusal(std::string_view head) {
  const std::optional<StartLine> start = startLineOf(head);
  const std::optional<CSeq> cseq = cseqOf(head);
  if (!start || !start->isFinal() || !cseq || cseq->method != "BYE") return std::nullopt;
  const bool challenge = start->status == 401 || start->status == 407;
  const std::optional<std::string_view> branch = topViaBranch(head);
  std::lock_guard lock(mutex);
  const auto bye = branch ? byeOf(*branch) : byes.end();
  if (bye == byes.end()) {
    if (!challenge) return std::nullopt;
    return "a challenge to no BYE the phone has open";
  }
  if (!challenge) {
    if (bye->state == SentBye::State::open) bye->state = SentBye::State::ended;
    return std::nullopt;
  }
  // The BYE sent with credentials after its call's first challenge: a
  // challenge again would free its operation twice.
  if (bye->afterChallenge) return "a second challenge to a BYE";
  // A first challenge (or its retransmission) is the stack's to answer.
  if (bye->state == SentBye::State::open) bye->state = SentBye::State::challenged;
  return std::nullopt;
}

}  // namespace pjw
