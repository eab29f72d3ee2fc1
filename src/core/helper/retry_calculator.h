#pragma once
// How long an owner (the SIP account, a SIP subscription) waits before its
// next attempt after a failure.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "config/retry_type.h"
#include "logging/logger.h"

class RetryCalculator {
 public:
  using Delay = std::chrono::microseconds;
  static constexpr std::chrono::seconds kMaxDelay{3600};

  RetryCalculator(Delay retryInterval, RetryType retryType, std::string loggerName, std::string identifier);

  // The delay before the next try, or none for no further try. Weight 0
  // gives zero and counts nothing; a weight above 1 (a big failure)
  // multiplies the interval for this and every later attempt.
  std::optional<Delay> calculateRetryTime(int weight = 1);

  std::int64_t attempts() const { return attempts_; }
  Delay retryInterval() const { return retryInterval_; }
  RetryType retryType() const { return retryType_; }
  const std::string& identifier() const { return identifier_; }

 private:
  std::int64_t attempts_ = 0;
  Delay retryInterval_;
  RetryType retryType_;
  logging::Logger log_;
  std::string identifier_;
};

// "0:00:30.000000": hours, two-digit minutes and seconds, six digits of microseconds.
std::string formatRetryDelay(RetryCalculator::Delay delay);
