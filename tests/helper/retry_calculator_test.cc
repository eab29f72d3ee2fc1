/*
 * Checks how the wait before a retry grows with repeated failures, up to a cap of 3600 seconds,
 * and what is logged about it. Each call reports one failure with a weight and returns the next
 * wait, or no value when the policy is never to retry. The calculator keeps its count and interval
 * between calls, so a result depends on the calls before it, and the tests make them in sequence.
 */
#include "helper/retry_calculator.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace {
using std::chrono::seconds;
using Delay = RetryCalculator::Delay;

// Records of the calling thread's loggers.
struct Captured {
  std::vector<logging::LogRecord> records;
  Captured() {
    // The sink keeps a pointer to this object, so the object must stay in place while the sink is
    // set.
    logging::setWorkerRecordSink([this](const logging::LogRecord& r) { records.push_back(r); });
  }
  // Clears the sink; otherwise later records would be written into a destroyed vector.
  ~Captured() { logging::setWorkerRecordSink({}); }
};

TEST(RetryCalculator, PoliciesAtFailures1_5_13) {
  struct Case {
    RetryType type;
    std::optional<int> at1, at5, at13;  // seconds; none for no retry
  } cases[] = {
      {RetryType::never, std::nullopt, std::nullopt, std::nullopt},
      {RetryType::static_, 30, 30, 30},
      {RetryType::linear, 30, 150, 390},
      {RetryType::quadratic, 30, 480, 3600},  // 30 * 4096 capped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(enumName(c.type));
    RetryCalculator calc(seconds(30), c.type, "acc", "account 1");
    std::vector<std::optional<Delay>> results;
    // Index i - 1 holds the result of failure i, hence 0, 4 and 12 below. Linear gives 30 * 5 =
    // 150 at the fifth; quadratic doubles each time, 30 * 2^4 = 480.
    for (int i = 1; i <= 13; i++) results.push_back(calc.calculateRetryTime(1));
    auto expect = [](std::optional<int> s) { return s ? std::optional<Delay>(seconds(*s)) : std::nullopt; };
    EXPECT_EQ(results[0], expect(c.at1));
    EXPECT_EQ(results[4], expect(c.at5));
    EXPECT_EQ(results[12], expect(c.at13));
    EXPECT_EQ(calc.attempts(), 13);
  }
}

TEST(RetryCalculator, CapAndGrowth) {
  struct Case {
    const char* name;
    Delay interval;
    RetryType type;
    // One weight per failure, in order. A weight multiplies the interval for good: with 30 s,
    // linear and {4, 1}, the interval becomes 120 s and the second failure waits 2 * 120 = 240 s.
    std::vector<int> weights;
    Delay last;
  } cases[] = {
      {"static above the cap", seconds(4000), RetryType::static_, {1}, seconds(3600)},
      {"exactly the cap stays", seconds(3600), RetryType::static_, {1}, seconds(3600)},
      {"quadratic 1 s at the 13th failure", seconds(1), RetryType::quadratic, std::vector<int>(13, 1), seconds(3600)},
      {"quadratic 1 s at the 12th failure", seconds(1), RetryType::quadratic, std::vector<int>(12, 1), seconds(2048)},
      {"quadratic far beyond 31 doublings", seconds(1), RetryType::quadratic, std::vector<int>(70, 1), seconds(3600)},
      {"linear many attempts", seconds(3000), RetryType::linear, std::vector<int>(50, 1), seconds(3600)},
      {"big failure multiplies", seconds(30), RetryType::static_, {4}, seconds(120)},
      {"big failure lasts", seconds(30), RetryType::linear, {4, 1}, seconds(240)},
      {"big failure capped", seconds(30), RetryType::static_, {2147483647}, seconds(3600)},
      {"fractions stay for static", std::chrono::milliseconds(1500), RetryType::static_, {1},
       std::chrono::milliseconds(1500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RetryCalculator calc(c.interval, c.type, "acc", "id");
    std::optional<Delay> last;
    // Only the last wait is kept. Quadratic from 1 s gives 2^11 = 2048 at the 12th failure and
    // 2^12 = 4096, capped to 3600, at the 13th; after 70 failures the result must still be the
    // cap.
    for (int w : c.weights) last = calc.calculateRetryTime(w);
    EXPECT_EQ(last, c.last);
  }
}

TEST(RetryCalculator, WeightZeroGivesZeroAndCountsNothing) {
  RetryCalculator calc(seconds(30), RetryType::linear, "acc", "id");
  // Weight zero means no wait, which differs from no value, meaning no retry. The count stays at
  // 0, so the next failure is still the first and waits 30 s.
  EXPECT_EQ(calc.calculateRetryTime(0), Delay(0));
  EXPECT_EQ(calc.attempts(), 0);
  EXPECT_EQ(calc.calculateRetryTime(1), seconds(30));
  RetryCalculator never(seconds(30), RetryType::never, "acc", "id");
  EXPECT_EQ(never.calculateRetryTime(1), std::nullopt);
  // A failure is counted even when the policy gives no retry.
  EXPECT_EQ(never.attempts(), 1);
}

TEST(RetryCalculator, LogsUnderTheOwnersLoggerName) {
  Captured captured;
  // Created after the capture, so that the sink is in place before anything is logged.
  RetryCalculator calc(seconds(30), RetryType::static_, "Account", "sip:100@pbx");
  (void)calc.calculateRetryTime(2);
  RetryCalculator never(seconds(30), RetryType::never, "Subscription", "presence");
  (void)never.calculateRetryTime(1);
  // The weight of 2 logs the multiplication and then the wait of 60 s; the calculator that never
  // retries logs one line. The size is asserted first because the records are indexed below.
  ASSERT_EQ(captured.records.size(), 3u);
  EXPECT_EQ(captured.records[0].loggerName, "Account");
  EXPECT_EQ(captured.records[0].level, logging::Level::FINE);
  EXPECT_EQ(captured.records[0].message, "Big failure, multiplying retryInterval with 2 @ sip:100@pbx");
  EXPECT_EQ(captured.records[1].message, "will retry after failure in 0:01:00.000000. @ sip:100@pbx");
  EXPECT_EQ(captured.records[2].loggerName, "Subscription");
  EXPECT_EQ(captured.records[2].message, "final failure, settings say to never retry @ presence");
}

TEST(RetryCalculator, DelayText) {
  EXPECT_EQ(formatRetryDelay(seconds(30)), "0:00:30.000000");
  EXPECT_EQ(formatRetryDelay(seconds(3600)), "1:00:00.000000");
  // Hours have no leading zero, while minutes and seconds have two digits and the fraction six:
  // 61,500,001 microseconds are 1 minute, 1 second and 500,001 microseconds.
  EXPECT_EQ(formatRetryDelay(std::chrono::microseconds(61500001)), "0:01:01.500001");
}

}  // namespace
