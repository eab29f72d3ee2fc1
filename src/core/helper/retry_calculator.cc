/*
 * Works out how long to wait after a failure before the next attempt, and formats such delays for
 * the log. A call with a non-zero weight counts one attempt, may raise the stored interval, then
 * derives the delay from interval, count and retry type and cuts it to kMaxDelay. The count and
 * the raised interval carry over to the next call, so a result depends on the failures before it.
 */
#include "helper/retry_calculator.h"

#include <cstdio>
#include <stdexcept>

namespace {
constexpr std::int64_t kIntMax = 2147483647;
using std::chrono::duration_cast;
using std::chrono::seconds;

std::int64_t wholeSeconds(RetryCalculator::Delay d) { return duration_cast<seconds>(d).count(); }
}  // namespace


std::string formatRetryDelay(RetryCalculator::Delay delay) {
  std::int64_t us = delay.count();
  const char* sign = us < 0 ? "-" : "";
  if (us < 0) us = -us;
  // 3725500000 microseconds split into 3725 seconds and 500000 micros and print as
  // "1:02:05.500000"; hours are not padded and can pass 24.
  const std::int64_t micros = us % 1000000;
  const std::int64_t totalSeconds = us / 1000000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%lld:%02lld:%02lld.%06lld", sign, static_cast<long long>(totalSeconds / 3600),
                static_cast<long long>(totalSeconds / 60 % 60), static_cast<long long>(totalSeconds % 60),
                static_cast<long long>(micros));
  return buf;
}

RetryCalculator::RetryCalculator(Delay retryInterval, RetryType retryType, std::string loggerName,
                                 std::string identifier)
    : retryInterval_(retryInterval),
      retryType_(retryType),
      log_(std::move(loggerName)),
      identifier_(std::move(identifier)) {}

std::optional<RetryCalculator::Delay> RetryCalculator::calculateRetryTime(int weight) {
  // Weight 0 means retry at once; it neither counts as an attempt nor touches the interval.
  if (weight == 0) return Delay(0);
  attempts_++;
  const Delay cap = duration_cast<Delay>(kMaxDelay);
  if (weight > 1) {
    log_.fine("Big failure, multiplying retryInterval with " + std::to_string(weight) + " @ " + identifier_);
    const std::int64_t base = wholeSeconds(retryInterval_);
    // Dividing first keeps the product within kIntMax. Weight 3 turns 10 seconds into 30, and
    // later failures start from those 30.
    const std::int64_t secs = base > kIntMax / weight ? kIntMax : base * weight;
    retryInterval_ = std::min<Delay>(seconds(secs), cap);
  }
  Delay delay{0};
  switch (retryType_) {
    case RetryType::never:
      log_.fine("final failure, settings say to never retry @ " + identifier_);
      return std::nullopt;
    case RetryType::static_: delay = retryInterval_; break;
    case RetryType::linear: {
      // Anything beyond the cap is the cap; this keeps the product in range.
      const std::int64_t limit = cap.count() + 1;
      const std::int64_t base = retryInterval_.count();
      // An interval of 5 seconds gives 15 at the third attempt. The division tests for the limit
      // before multiplying, and the cut below brings limit down to the cap.
      delay = base > 0 && attempts_ > limit / base ? Delay(limit) : Delay(base * attempts_);
      break;
    }
    case RetryType::quadratic: {
      const std::int64_t exponent = attempts_ - 1;
      // The factor doubles with each attempt: 1, 2, 4, 8, so 5 seconds become 40 at the fourth,
      // before the cap. From exponent 31 on the shift is skipped and the factor pinned.
      const std::int64_t factor = exponent >= 31 ? kIntMax : (std::int64_t{1} << exponent);
      const std::int64_t secs = wholeSeconds(retryInterval_);
      if (factor >= kIntMax || secs > kIntMax / factor || secs * factor >= kIntMax) {
        delay = seconds(kIntMax);
      } else {
        delay = seconds(secs * factor);
      }
      break;
    }
  }
  if (delay > cap) delay = cap;
  log_.fine("will retry after failure in " + formatRetryDelay(delay) + ". @ " + identifier_);
  return delay;
}
