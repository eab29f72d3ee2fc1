#pragma once
// The senders the phone was told are typing (RFC 3994), bounded in count and
// time. A typing notice may ask to stay active for weeks, and every sender
// the registrar relays can send one: liblinphone kept a chat room with a
// timer for each such sender for as long as the notice asked (13.7 KB a
// sender, 1,000 new senders a round grew the engine by 13.7 MB each). The
// engine keeps the state itself: a notice's refresh beyond a few minutes is
// shortened, and past kMaxTypingSenders the sender typing longest is taken
// for one who stopped.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace pjw {

inline constexpr std::size_t kMaxTypingSenders = 256;
// A notice without a refresh stays active this long (RFC 3994, 3.2: 120 s).
inline constexpr std::chrono::seconds kDefaultTypingRefresh{120};
// A longer refresh is shortened to this: the sender refreshes a notice
// while it types, so a longer one only keeps a state that may be stale.
inline constexpr std::chrono::seconds kLongestTypingRefresh{300};

class TypingSenders {
 public:
  using Clock = std::chrono::steady_clock;

  // The sender is typing for `refresh` (none: the default) from `now`;
  // answers the sender it pushed out, who is to be told stopped.
  std::optional<std::string> start(const std::string& sender, std::optional<std::chrono::seconds> refresh,
                                   Clock::time_point now);
  // The sender stopped (a text, an idle notice).
  void stop(const std::string& sender);
  // The senders whose notice ran out by `now`, removed; oldest first.
  std::vector<std::string> expired(Clock::time_point now);
  // When the next notice runs out, if any does.
  std::optional<Clock::time_point> nextExpiry() const;
  std::size_t size() const { return senders_.size(); }
  void clear() { senders_.clear(); }

 private:
  struct Typing {
    std::string sender;
    Clock::time_point until;
  };
  std::vector<Typing> senders_;  // the longest typing first
};

}  // namespace pjw
