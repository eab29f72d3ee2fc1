#pragma once
// Dates, times and call durations in the user's regional format, and the
// half-second clock that redraws running call durations.
//
// Each worker has a date format and a time format: at first the locale forms
// "yMd" and "jm", later whatever the runner reports for the desktop's locale
// (explicit patterns such as "dd.MM.yyyy"). Texts are made with ICU in the
// worker's current locale (S::currentLocaleName()) and the local time zone.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtime/async.h"
#include "runtime/clock.h"
#include "runtime/task.h"

// The calling worker's formats; the time format in its 24-hour form while
// the desktop asks for the 24-hour clock.
std::string dateFormat();
std::string timeFormat();
// A time format or locale form in its 24-hour form: hours 0-23, no day
// period ("h:mm a" gives "H:mm", "jm" gives "Hm"); quoted text is kept.
std::string with24HourClock(const std::string& format);
// Sets the calling worker's formats (an empty text keeps a format) with the
// same "tt" rule as initDateFormats.
void setDateFormats(const std::string& date, const std::string& time);

// Asks the runner for the desktop's formats ("getLocaleSettings" on the
// native channel) and takes the non-empty ones; a time format ending in "tt"
// gets "a" for every "tt". With `alwaysUse24HourFormat` (the desktop's
// clock setting) times show in the 24-hour form whatever the locale's form
// is. Logs the result.
rt::Task<void> initDateFormats(bool alwaysUse24HourFormat);

// Texts of a time stamp (milliseconds since the epoch) in local time.
std::string getTime(std::int64_t millis);
std::string getDate(std::int64_t millis);
// The time when the stamp is on today's local date, else the date.
std::string getDateOrTime(std::int64_t millis);

// Local date and time of the PBX's texts "dd.MM.yy" and "HH:mm:ss" (years
// 00-99 are 2000-2099). None when the texts do not have that form or name no
// real date or time.
std::optional<rt::TimePoint> getDateTime(const std::string& date, const std::string& time);

// "00:05:03": hours, two-digit minutes and seconds, the whole padded with "0"
// to 8 characters; fractions are dropped. More than 99 hours make a longer
// text ("123:00:00"); a negative duration starts with "-", which counts
// toward the 8 characters ("-0:01:05").
std::string formatDuration(std::chrono::milliseconds duration);

// What the duration display needs of a call of the main worker.
struct CallTimes {
  bool isHeld = false;
  std::int64_t heldSince = 0;  // milliseconds since the epoch; 0 when not held by the user
  std::int64_t start = 0;      // the call record's start (the connect time once connected)
};
// Time since the user put the call on hold, else time since its start.
std::chrono::milliseconds currentCallTime(const CallTimes& call);
std::string currentCallTimeString(const CallTimes& call);

// Calls its callbacks every 500 ms while at least one is registered. One
// per worker; callbacks are identified by their owner.
class RefreshClock {
 public:
  using Callback = std::function<void()>;
  static constexpr rt::Duration kInterval{500};

  static RefreshClock& instance();

  // Registering an owner again keeps its place and takes the new callback.
  rt::Task<void> registerCallback(const void* owner, Callback callback);
  rt::Task<void> unregisterCallback(const void* owner);

  bool isRunning() const { return timer_.isActive(); }
  std::size_t callbackCount() const { return callbacks_.size(); }

 private:
  RefreshClock() = default;
  rt::Task<void> tick();

  std::vector<std::pair<const void*, Callback>> callbacks_;
  rt::AsyncMutex lock_;
  rt::Timer timer_;
};
