// The engine's judgement of a registrar that closes the connection right
// after each registration, alone: which runs of REGISTER outcomes of one
// refresher stop it, and which are a registrar that went away.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "register_outcome.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Outcome {
  int status;
  bool answered;
  std::chrono::milliseconds after;  // since the one before
  // The registrar closed the connection right after its 200.
  bool closedAfterRegistration = true;
};
const Outcome kOk{200, true, 100ms};
const Outcome kDrop{503, false, 100ms};
// The connection failed otherwise: the phone closed it (a stream it could
// not frame), or the registrar closed it after another message (a refused
// SUBSCRIBE's 478).
const Outcome kOtherClose{503, false, 100ms, false};

TEST(RegisterDropsTest, OnlyDropsRightAfterEachOfThreeRegistrationsStopTheRefresher) {
  struct Row {
    const char* name;
    std::vector<Outcome> outcomes;
    int stoppedAt;  // index of the outcome that stops it, -1 for none
  } rows[] = {
      {"closed after each of three registrations", {kOk, kDrop, kOk, kDrop, kOk, kDrop}, 5},
      {"away right after a registration: every retry fails",
       {kOk, kDrop, kDrop, kDrop, kDrop, kDrop, kDrop, kDrop}, -1},
      {"away twice, back in between", {kOk, kDrop, kDrop, kDrop, kOk, kDrop, kDrop, kDrop}, -1},
      {"a drop 11 s after its registration is no quick one",
       {kOk, kDrop, kOk, kDrop, kOk, {503, false, 11s}}, -1},
      {"an answered 503 is the registrar's word", {kOk, kDrop, kOk, kDrop, kOk, {503, true, 100ms}}, -1},
      {"a registration that held starts the count anew",
       {kOk, kDrop, kOk, kDrop, kOk, {503, false, 11s}, kOk, kDrop, kOk, kDrop}, -1},
      {"a drop before any registration", {kDrop, kDrop, kDrop, kDrop}, -1},
      {"closes after other messages or by the phone", {kOk, kOtherClose, kOk, kOtherClose, kOk, kOtherClose}, -1},
      {"other closes in between neither count nor end the run",
       {kOk, kDrop, kOk, kOtherClose, kOk, kDrop, kOk, kDrop}, 7},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    pjw::DropCount count;
    auto now = Clock::time_point{} + 1h;
    int stoppedAt = -1;
    for (std::size_t i = 0; i < r.outcomes.size(); ++i) {
      now += r.outcomes[i].after;
      if (pjw::noteDrop(count, r.outcomes[i].status, r.outcomes[i].answered, r.outcomes[i].closedAfterRegistration,
                        now) &&
          stoppedAt < 0) {
        stoppedAt = static_cast<int>(i);
      }
    }
    EXPECT_EQ(stoppedAt, r.stoppedAt);
  }
}

// A refresher's retry at once goes at once the first time, and again only
// kQuickDrop after the last one: a registrar that answers and closes each
// connection gets a REGISTER each 10 s, not dozens a second.
TEST(RegisterDropsTest, ARetryAtOnceWithinTheQuickDropOfTheLastWaitsForItsEnd) {
  const Clock::time_point now{std::chrono::hours(1)};
  const struct {
    const char* name;
    std::optional<Clock::time_point> last;
    std::chrono::milliseconds wait;
  } rows[] = {
      {"the first", std::nullopt, 0ms},
      {"one long ago", now - 1h, 0ms},
      {"one just the quick drop ago", now - pjw::kQuickDrop, 0ms},
      {"one 4 s ago", now - 4s, 6s},
      {"one just now", now, 10s},
      {"one still to go, 2 s from now", now + 2s, 12s},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(pjw::pacedRetryDelay(row.last, now), row.wait);
  }
}

}  // namespace
