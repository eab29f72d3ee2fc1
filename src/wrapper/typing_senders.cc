/*
 * Keeps a list of typing senders with a deadline each, ordered by when they began. Time comes from
 * the caller: no timer runs here, so an entry past its deadline stays, and counts towards the
 * limit, until expired() or stop() removes it.
 */
#include "typing_senders.h"

#include <algorithm>

namespace pjw {

std::optional<std::string> TypingSenders::start(const std::string& sender, std::optional<std::chrono::seconds> refresh,
                                                Clock::time_point now) {
  // No refresh gives 120 s, 3600 s becomes 300 s; zero is due at once.
  const auto until = now + std::min(refresh.value_or(kDefaultTypingRefresh), kLongestTypingRefresh);
  auto it = std::find_if(senders_.begin(), senders_.end(), [&sender](const Typing& t) { return t.sender == sender; });
  if (it != senders_.end()) {
    // A refresh: the sender keeps its place, as it started typing then.
    it->until = until;
    return std::nullopt;
  }
  std::optional<std::string> pushedOut;
  // Making room before the push keeps the size from passing the limit.
  if (senders_.size() == kMaxTypingSenders) {
    pushedOut = std::move(senders_.front().sender);
    senders_.erase(senders_.begin());
  }
  senders_.push_back({sender, until});
  return pushedOut;
}

void TypingSenders::stop(const std::string& sender) {
  std::erase_if(senders_, [&sender](const Typing& t) { return t.sender == sender; });
}

std::vector<std::string> TypingSenders::expired(Clock::time_point now) {
  std::vector<std::string> ended;
  for (Typing& t : senders_) {
    if (t.until <= now) ended.push_back(std::move(t.sender));
  }
  // The names were moved out above, so this pass may test only the deadline.
  std::erase_if(senders_, [now](const Typing& t) { return t.until <= now; });
  return ended;
}

std::optional<TypingSenders::Clock::time_point> TypingSenders::nextExpiry() const {
  if (senders_.empty()) return std::nullopt;
  // A refresh moves a deadline but not its entry, so the first need not be the earliest.
  return std::min_element(senders_.begin(), senders_.end(),
                          [](const Typing& a, const Typing& b) { return a.until < b.until; })->until;
}

}  // namespace pjw
