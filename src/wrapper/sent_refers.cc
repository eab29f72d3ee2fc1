/*
 * Remembers the Call-IDs of sent REFERs, each once and none empty, in a queue where the 257th new
 * one pushes out the oldest.
 */
#include "sent_refers.h"

#include <algorithm>
#include <deque>

namespace pjw {
namespace {

constexpr std::size_t kRemembered = 256;
std::deque<std::string> referred;  // the newest last

}  // namespace

void noteReferSent(const std::string& callId) {
  if (callId.empty() || referSentIn(callId)) return;
  referred.push_back(callId);
  if (referred.size() > kRemembered) referred.pop_front();
}

bool referSentIn(const std::string& callId) {
  return std::find(referred.begin(), referred.end(), callId) != referred.end();
}

}  // namespace pjw
