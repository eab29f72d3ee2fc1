/*
 * Checks how timestamps, call times and durations become text, how the display formats are chosen,
 * and how periodic redraw callbacks run. Formats, locale, clock and app channel are process-wide,
 * so the fixtures install known values and put defaults back for the next test. Time-dependent
 * tests swap in a virtual clock and move it by hand, then make a round trip through the worker
 * before reading results. The locale tests instead make the test thread itself the worker and turn
 * the GLib main loop until the task is done. Expected texts assume Berlin local time.
 */
#include "helper/time.h"

#include <gtest/gtest.h>
#include <glib.h>

#include <chrono>
#include <stdexcept>

#include "channel/app_channel.h"
#include "l10n/s.h"
#include "logging/logger.h"
#include "runtime/worker.h"
#include "worker_test_util.h"

namespace {
using namespace std::chrono;

// 2024-03-05 14:07:09 in Berlin (CET, UTC+1).
constexpr std::int64_t kStamp = 1709644029000;

// Resets formats and locale on both sides of a test: before it, so leftovers from another suite
// can't matter, and after it, so its own patterns don't leak. "yMd" and "jm" are skeletons whose
// field order and clock form come from the locale.
class DateFormats : public ::testing::Test {
 protected:
  void SetUp() override {
    setDateFormats("yMd", "jm");
    S::load("en_US");
  }
  void TearDown() override {
    setDateFormats("yMd", "jm");
    S::load("en_US");
  }
};

// The same "jm" gives a 12-hour text in English and Greek but a 24-hour one in German. The locale
// form puts U+202F, a narrow no-break space, before the day period, so an ordinary space in the
// expected text would not match.
TEST_F(DateFormats, LocaleFormsInEnglishGermanAndGreek) {
  struct Case {
    const char* locale;
    const char* date;
    const char* time;
  } cases[] = {
      {"en_US", "3/5/2024", "2:07\u202fPM"},
      {"de_DE", "5.3.2024", "14:07"},
      {"el_GR", "5/3/2024", "2:07\u202fμ.μ."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    S::load(c.locale);
    EXPECT_EQ(getDate(kStamp), c.date);
    EXPECT_EQ(getTime(kStamp), c.time);
  }
}

TEST_F(DateFormats, ExplicitPatternsAndTheDayPeriodRule) {
  struct Case {
    const char* date;
    const char* time;
    const char* expectDateFormat;
    const char* expectTimeFormat;
    const char* dateText;
    const char* timeText;
  } cases[] = {
      {"dd.MM.yyyy", "h:mm tt", "dd.MM.yyyy", "h:mm a", "05.03.2024", "2:07 PM"},
      {"MM/dd/yyyy", "hh:mm:ss a", "MM/dd/yyyy", "hh:mm:ss a", "03/05/2024", "02:07:09 PM"},
      {"yyyy-MM-dd", "HH:mm:ss", "yyyy-MM-dd", "HH:mm:ss", "2024-03-05", "14:07:09"},
      {"", "tt h:mm tt", "yyyy-MM-dd", "a h:mm a", "2024-03-05", "PM 2:07 PM"},  // empty keeps the date format
      {"dd.MM.yy", "", "dd.MM.yy", "a h:mm a", "05.03.24", "PM 2:07 PM"},
  };
  // The rows build on each other and must stay in order: an empty pattern keeps what the row
  // before it set. Row four still shows "yyyy-MM-dd" from row three, and row five still shows "a
  // h:mm a" from row four. When a pattern ends in "tt", a leading "tt" is converted as well.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expectDateFormat);
    setDateFormats(c.date, c.time);
    EXPECT_EQ(dateFormat(), c.expectDateFormat);
    EXPECT_EQ(timeFormat(), c.expectTimeFormat);
    EXPECT_EQ(getDate(kStamp), c.dateText);
    EXPECT_EQ(getTime(kStamp), c.timeText);
  }
  setDateFormats("", "tt:mm");  // "tt" not at the end stays
  EXPECT_EQ(timeFormat(), "tt:mm");
}

// The suite has its own name because GoogleTest does not allow TEST and TEST_F to share one. The
// day period goes together with the space beside it, and both h and K become H at the same width.
// Quoted text is left alone: the last row has an h and an a inside quotes that must survive.
TEST(DateFormats24, TheTwelveHourFormsTakeTheirTwentyFourHourForm) {
  struct Case {
    const char* format;
    const char* expected;
  } cases[] = {
      {"jm", "Hm"},
      {"jms", "Hms"},
      {"h:mm a", "H:mm"},
      {"hh:mm:ss a", "HH:mm:ss"},
      {"a h:mm", "H:mm"},
      {"K:mm a", "H:mm"},
      {"HH:mm:ss", "HH:mm:ss"},
      {"h 'Uhr' mm a", "H 'Uhr' mm"},
      {"h 'ha' mm", "H 'ha' mm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(with24HourClock(c.format), c.expected);
  }
}

TEST(DateTime, PbxTextsToLocalTime) {
  // The text is read as local time, so 14:07:09 in Berlin has to give the same instant as kStamp,
  // which is 13:07:09 UTC.
  auto t = getDateTime("05.03.24", "14:07:09");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(duration_cast<milliseconds>(t->time_since_epoch()).count(), kStamp);
  // Fields need their full two digits, the date must exist in the calendar, and the seconds are
  // required; otherwise the result is empty rather than a rolled-over date.
  for (auto [date, time] : std::initializer_list<std::pair<const char*, const char*>>{
           {"5.3.24", "14:07:09"}, {"31.02.24", "10:00:00"}, {"aa.bb.cc", "10:00:00"}, {"05.03.24", "25:00:00"},
           {"05.13.24", "10:00:00"}, {"", ""}, {"05.03.24", "14:07"}}) {
    EXPECT_FALSE(getDateTime(date, time).has_value()) << date << " " << time;
  }
}

// Milliseconds are cut toward zero, so 1999 ms shows one second and -500 ms shows zero without a
// sign. Hours are never carried into days. Positive hours are padded to two digits, negative ones
// are not: 65 s gives "00:01:05", -65 s gives "-0:01:05".
TEST(Duration, Texts) {
  struct Case {
    milliseconds d;
    const char* text;
  } cases[] = {
      {seconds(0), "00:00:00"},          {seconds(65), "00:01:05"},     {seconds(303), "00:05:03"},
      {seconds(36000), "10:00:00"},      {hours(100), "100:00:00"},     {hours(123), "123:00:00"},
      {milliseconds(1999), "00:00:01"},  {seconds(-65), "-0:01:05"},  {seconds(-5), "-0:00:05"}, {hours(-123), "-123:00:00"},   {milliseconds(-500), "00:00:00"},
      {milliseconds::min(), nullptr},
  };
  for (const auto& c : cases) {
    // A null text marks the row where only the sign is checked. The magnitude of
    // milliseconds::min() does not fit in its own type, so plain negation would overflow.
    if (!c.text) {
      EXPECT_EQ(formatDuration(c.d).front(), '-');  // no overflow on the most negative value
      continue;
    }
    EXPECT_EQ(formatDuration(c.d), c.text) << c.d.count();
  }
}

// Replaces the global clock with one that moves only on advance(), starting at noon so that both
// neighbouring midnights are twelve hours away. TearDown installs a system clock again, or later
// tests would see frozen time.
class VirtualTime : public ::testing::Test {
 protected:
  void SetUp() override { rt::Clock::setInstance(clock); }
  void TearDown() override { rt::Clock::setInstance(std::make_shared<rt::SystemClock>()); }
  // 2024-03-05 12:00 in Berlin.
  std::shared_ptr<rt::VirtualClock> clock =
      std::make_shared<rt::VirtualClock>(rt::TimePoint(milliseconds(1709636400000)));
};

// Today is decided by the local calendar day, not by a 24-hour distance: 23:59 yesterday is only
// about twelve hours back, yet shows a date. A future day shows its date too. This fixture does
// not reset the formats, so the test does it at its end.
TEST_F(VirtualTime, DateOrTimeDependsOnToday) {
  setDateFormats("dd.MM.yyyy", "HH:mm");
  const std::int64_t midnight = 1709593200000;  // 2024-03-05 00:00 Berlin
  EXPECT_EQ(getDateOrTime(midnight - 60000), "04.03.2024");  // 23:59 yesterday
  EXPECT_EQ(getDateOrTime(midnight + 60000), "00:01");      // 00:01 today
  EXPECT_EQ(getDateOrTime(midnight + 86400000), "06.03.2024");
  setDateFormats("yMd", "jm");
}

TEST_F(VirtualTime, CallTimeCountsFromConnectOrHold) {
  const std::int64_t now = rt::nowMillis();
  // The call began 65 s before now and has no hold time.
  CallTimes call{false, 0, now - 65000};
  EXPECT_EQ(currentCallTimeString(call), "00:01:05");
  call.isHeld = true;
  call.heldSince = now;
  EXPECT_EQ(currentCallTimeString(call), "00:00:00");
  clock->advance(seconds(3));
  EXPECT_EQ(currentCallTimeString(call), "00:00:03");
  call.isHeld = false;
  call.heldSince = 0;
  // The call time ran on during the hold: 65 s plus the 3 s advance gives 68 s.
  EXPECT_EQ(currentCallTimeString(call), "00:01:08");
  // Held, but not by the user: no hold time is known, the call time shows.
  call.isHeld = true;
  EXPECT_EQ(currentCallTimeString(call), "00:01:08");
}

// Callbacks are keyed by the owner's address; the int values themselves don't matter. The lambdas
// refer to locals that are destroyed before the worker, so each owner must be unregistered before
// the test returns.
TEST_F(VirtualTime, RefreshClockTicksEveryHalfSecondWhileSomebodyListens) {
  ScopedWorker w("main");
  std::atomic<int> a{0}, b{0};
  int ownerA = 0, ownerB = 0;
  awaitOn(*w, [&] { return RefreshClock::instance().registerCallback(&ownerA, [&] { a++; }); });
  awaitOn(*w, [&] { return RefreshClock::instance().registerCallback(&ownerA, [&] { a++; }); });  // one entry
  awaitOn(*w, [&] { return RefreshClock::instance().registerCallback(&ownerB, [&] { b++; }); });
  EXPECT_EQ(runOn(*w, [] { return RefreshClock::instance().callbackCount(); }), 2u);
  clock->advance(milliseconds(499));
  // An empty job on the worker lets pending ticks run before the counter is read.
  runOn(*w, [] {});
  EXPECT_EQ(a, 0);
  // 499 + 1001 = 1500 ms, so ticks fall due at 500, 1000 and 1500. One large advance must deliver
  // all three, and ownerA's double registration must not make it six.
  clock->advance(milliseconds(1001));
  runOn(*w, [] {});
  EXPECT_EQ(a, 3);
  EXPECT_EQ(b, 3);

  awaitOn(*w, [&] { return RefreshClock::instance().unregisterCallback(&ownerA); });
  clock->advance(milliseconds(500));
  runOn(*w, [] {});
  EXPECT_EQ(a, 3);
  EXPECT_EQ(b, 4);
  awaitOn(*w, [&] { return RefreshClock::instance().unregisterCallback(&ownerB); });
  // Removing the last owner stops the timer, so the next 2000 ms add nothing to b.
  EXPECT_FALSE(runOn(*w, [] { return RefreshClock::instance().isRunning(); }));
  clock->advance(milliseconds(2000));
  runOn(*w, [] {});
  EXPECT_EQ(b, 4);

  // A later registration starts it again.
  awaitOn(*w, [&] { return RefreshClock::instance().registerCallback(&ownerB, [&] { b++; }); });
  EXPECT_TRUE(runOn(*w, [] { return RefreshClock::instance().isRunning(); }));
  clock->advance(milliseconds(500));
  runOn(*w, [] {});
  EXPECT_EQ(b, 5);
  awaitOn(*w, [&] { return RefreshClock::instance().unregisterCallback(&ownerB); });
}

// Registration order matters here: the throwing callback comes first, so the second is not reached
// in that pass. The exception goes to the worker's handler, and later stays 0 until the thrower is
// removed.
TEST_F(VirtualTime, AThrowingCallbackEndsThePassAndReachesTheErrorHandler) {
  ScopedWorker w("main");
  std::atomic<int> errors{0}, later{0};
  int first = 0, second = 0;
  runOn(*w, [&] { rt::Worker::current()->setUncaughtErrorHandler([&](std::exception_ptr) { errors++; }); });
  awaitOn(*w, [&] {
    return RefreshClock::instance().registerCallback(&first, [] { throw std::runtime_error("redraw failed"); });
  });
  awaitOn(*w, [&] { return RefreshClock::instance().registerCallback(&second, [&] { later++; }); });
  clock->advance(milliseconds(500));
  runOn(*w, [] {});
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(later, 0);
  // The lock was released: the next tick runs, and removal works.
  awaitOn(*w, [&] { return RefreshClock::instance().unregisterCallback(&first); });
  clock->advance(milliseconds(500));
  runOn(*w, [] {});
  EXPECT_EQ(later, 1);
  awaitOn(*w, [&] { return RefreshClock::instance().unregisterCallback(&second); });
}

// The runner's side of the channel answers on the GTK main loop; the test
// thread plays the main worker and turns that loop.
class LocaleAnswer : public ::testing::Test {
 protected:
  // The channel is registered by address and the sink captures this, so TearDown must clear both
  // before the fixture is destroyed. Only records of the "time" logger are kept, which lets tests
  // count messages.
  void SetUp() override {
    worker_ = rt::Worker::adoptCurrentThread("main");
    setDateFormats("yMd", "jm");
    setAppChannel(&channel_);
    logging::setWorkerRecordSink([this](const logging::LogRecord& r) {
      if (r.loggerName == "time") messages_.push_back(r.message);
    });
  }
  void TearDown() override {
    setAppChannel(nullptr);
    logging::setWorkerRecordSink({});
    setDateFormats("yMd", "jm");
  }
  // Replaces the runner's handler, so a test can call it again to change the answer. The reply is
  // captured by value because the handler runs later, from the main loop.
  void answer(MethodReply reply) {
    channel_.setRunnerHandler([reply](const std::string& method, const ChannelValue&, ReplyFn fn) {
      fn(method == "getLocaleSettings" ? reply : MethodReply::notImplemented());
    });
  }
  // Polls without blocking, so the five-second limit also holds when no event arrives; it uses the
  // real clock. A failed ASSERT_TRUE leaves only this helper, and the calling test carries on with
  // its own checks.
  void runInit(bool always24) {
    auto task = initDateFormats(always24);
    auto end = steady_clock::now() + seconds(5);
    while (!task.isDone() && steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
    ASSERT_TRUE(task.isDone());
    task.result();
  }
  std::shared_ptr<rt::Worker> worker_;
  MethodChannel channel_{"de.tovrandel"};
  std::vector<std::string> messages_;
};

TEST_F(LocaleAnswer, TakesTheRunnersFormats) {
  answer(MethodReply::success(ChannelMap{{"date_format", "dd.MM.yyyy"}, {"time_format", "h:mm tt"}}));
  runInit(false);
  EXPECT_EQ(dateFormat(), "dd.MM.yyyy");
  EXPECT_EQ(timeFormat(), "h:mm a");
  ASSERT_EQ(messages_.size(), 1u);
  // The log shows the format after conversion, "h:mm a", not the "h:mm tt" that was sent.
  EXPECT_NE(messages_[0].find(", dateFormat: dd.MM.yyyy, timeFormat: h:mm a, use always 24hrs format: false"),
            std::string::npos);
  EXPECT_EQ(messages_[0].rfind("Platform.localeName: ", 0), 0u);
}

// The desktop's 24-hour clock wins over a 12-hour locale form and goes
// with the next build that no longer asks for it.
TEST_F(LocaleAnswer, TheDesktopsTwentyFourHourClockShowsTimesInThatForm) {
  S::load("en_US");
  answer(MethodReply::success(ChannelMap{{"date_format", "MM/dd/yyyy"}, {"time_format", "hh:mm:ss tt"}}));
  // The answer "hh:mm:ss tt" becomes "hh:mm:ss a" and then "HH:mm:ss". The second run gets the
  // same answer with the flag off and returns to the 12-hour form, so the conversion must not
  // stick.
  runInit(true);
  EXPECT_EQ(timeFormat(), "HH:mm:ss");
  EXPECT_EQ(getTime(kStamp), "14:07:09");
  EXPECT_NE(messages_.back().find("timeFormat: HH:mm:ss, use always 24hrs format: true"), std::string::npos)
      << messages_.back();
  runInit(false);
  EXPECT_EQ(timeFormat(), "hh:mm:ss a");
  EXPECT_EQ(getTime(kStamp), "02:07:09 PM");
  // The locale's own form, without an answer.
  setDateFormats("yMd", "jm");
  answer(MethodReply::success(ChannelMap{{"date_format", ""}, {"time_format", ""}}));
  // With empty answers the conversion applies to the current "jm", which becomes "Hm" and gives
  // 14:07 even in en_US.
  runInit(true);
  EXPECT_EQ(getTime(kStamp), "14:07");
}

TEST_F(LocaleAnswer, EmptyFailedOrOddAnswersKeepTheFormats) {
  struct Case {
    const char* name;
    MethodReply reply;
  } cases[] = {
      {"empty texts", MethodReply::success(ChannelMap{{"date_format", ""}, {"time_format", ""}})},
      {"error", MethodReply::error("boom", "failed")},
      {"not implemented", MethodReply::notImplemented()},
      {"no map", MethodReply::success(std::string("dd.MM.yyyy"))},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each row, so a format changed by one answer can't affect the next. "HH:mm" is
    // already a 24-hour form, so passing true leaves it as it is.
    setDateFormats("MM/dd/yyyy", "HH:mm");
    answer(c.reply);
    runInit(true);
    EXPECT_EQ(dateFormat(), "MM/dd/yyyy");
    EXPECT_EQ(timeFormat(), "HH:mm");
  }
  // Without a channel at all.
  setAppChannel(nullptr);
  // With no channel to ask, the task must still finish and write its log line.
  runInit(true);
  EXPECT_EQ(dateFormat(), "MM/dd/yyyy");
  EXPECT_NE(messages_.back().find("use always 24hrs format: true"), std::string::npos);
}

}  // namespace
