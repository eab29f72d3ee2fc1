/*
 * Turns millisecond stamps and call durations into display text, reads date and time texts back
 * into time points, and runs a periodic clock for redraws. The formats live in thread-local state,
 * so a change made on one thread is not seen on another. A stamp goes through the chosen format to
 * a cached ICU formatter and comes back as UTF-8. Durations use plain arithmetic instead and
 * depend on neither locale nor time zone. The clock keeps its callbacks behind an asynchronous
 * lock, which registering, removing and each tick all take.
 */
#include "helper/time.h"

#include <time.h>
#include <unicode/calendar.h>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <stdexcept>
#include <variant>

#include "channel/app_channel.h"
#include "l10n/s.h"
#include "logging/logger.h"

namespace {
const logging::Logger kLog("time");

// The time is stored as it was set, and timeFormat() derives the 24-hour form on each read, so
// switching the flag back restores the day period.
struct WorkerFormats {
  std::string date = "yMd";
  std::string time = "jm";
  bool alwaysUse24HourFormat = false;
};
thread_local WorkerFormats tFormats;

// Locale forms of the date-formatting facility; any other text is a pattern.
const std::set<std::string>& skeletons() {
  // Only an exact match counts as a locale form: "yMd" is looked up here, while "dd.MM.yyyy" goes
  // to ICU unchanged.
  static const std::set<std::string> names = {
      "d",    "E",     "EEEE",  "LLL",    "LLLL",    "M",     "Md",     "MEd",   "MMM",   "MMMd",
      "MMMEd", "MMMM", "MMMMd", "MMMMEEEEd", "QQQ",  "QQQQ",  "y",      "yM",    "yMd",   "yMEd",
      "yMMM", "yMMMd", "yMMMEd", "yMMMM", "yMMMMd", "yMMMMEEEEd", "yQQQ", "yQQQQ", "H",    "Hm",
      "Hms",  "j",     "jm",    "jms",    "jmv",     "jmz",   "jz",     "m",     "ms",    "s"};
  return names;
}

// Read anew for each formatter lookup, so a changed language takes effect with the next text.
std::string currentLocale() {
  std::string name = S::currentLocaleName();
  return name.empty() ? "en_US" : name;
}

std::string toUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Formatters are costly to make; lists redraw many stamps. Kept per worker
// by locale and format.
icu::SimpleDateFormat& formatterFor(const std::string& format) {
  // The returned reference points into this cache and may dangle after a later call that clears
  // it, so use it at once and do not store it.
  thread_local std::map<std::string, std::unique_ptr<icu::SimpleDateFormat>> cache;
  const std::string locale = currentLocale();
  // The separator keeps locale and format from running together into the same key.
  const std::string key = locale + '\x1f' + format;
  auto it = cache.find(key);
  if (it != cache.end()) return *it->second;
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale icuLocale(locale.c_str());
  icu::UnicodeString pattern = icu::UnicodeString::fromUTF8(format);
  if (skeletons().count(format)) {
    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(icuLocale, status));
    // ICU turns the locale form into a real pattern here, choosing field order, separators and,
    // for "j", the locale's usual hour cycle.
    if (U_SUCCESS(status)) pattern = generator->getBestPattern(pattern, status);
    if (U_FAILURE(status)) throw std::runtime_error("no date pattern for " + format + " in " + locale);
  }
  auto formatter = std::make_unique<icu::SimpleDateFormat>(pattern, icuLocale, status);
  if (U_FAILURE(status)) throw std::runtime_error("bad date format " + format);
  // Clearing comes before the insertion, so the formatter about to be returned survives. The cache
  // reaches 33 entries before the next new key empties it.
  if (cache.size() > 32) cache.clear();  // formats change seldom; keep the cache small
  return *cache.emplace(key, std::move(formatter)).first->second;
}

std::string formatStamp(std::int64_t millis, const std::string& format) {
  icu::UnicodeString out;
  // UDate also counts milliseconds since the epoch, so the stamp needs no scaling.
  formatterFor(format).format(static_cast<UDate>(millis), out);
  return toUtf8(out);
}

// ICU writes the day period as "a": "h:mm tt" becomes "h:mm a". A text that does not end in "tt"
// is returned unchanged, even with "tt" further in front.
std::string withDayPeriod(std::string time) {
  if (time.size() >= 2 && time.compare(time.size() - 2, 2, "tt") == 0) {
    std::string out;
    for (std::size_t i = 0; i < time.size(); i++) {
      if (time.compare(i, 2, "tt") == 0) {
        out += 'a';
        i++;
      } else {
        out += time[i];
      }
    }
    return out;
  }
  return time;
}

// Takes the first non-empty variable in the POSIX order of precedence. The name is only logged;
// formatting uses currentLocale().
std::string platformLocaleName() {
  for (const char* var : {"LC_ALL", "LC_TIME", "LANG"}) {
    const char* value = std::getenv(var);
    if (value && *value) return value;
  }
  return "C";
}

struct tm localDate(std::int64_t millis) {
  // Division truncates toward zero, so negative stamps with a fraction need one second less: -1 ms
  // gives second -1, not 0.
  time_t t = static_cast<time_t>(millis / 1000 - (millis % 1000 < 0 ? 1 : 0));
  struct tm local {};
  localtime_r(&t, &local);
  return local;
}

// The caller must make sure that the range lies within the text; getDateTime checks the sizes
// first.
bool allDigits(const std::string& s, std::size_t from, std::size_t count) {
  for (std::size_t i = from; i < from + count; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

int twoDigits(const std::string& s, std::size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }
}  // namespace

std::string with24HourClock(const std::string& format) {
  std::string out;
  bool quoted = false;
  for (std::size_t i = 0; i < format.size(); i++) {
    char c = format[i];
    if (c == '\'') {
      // A doubled quote, ICU's literal apostrophe, toggles twice and so leaves the state as it
      // was.
      quoted = !quoted;
      out += c;
    } else if (quoted) {
      out += c;
    } else if (c == 'h' || c == 'K' || c == 'j') {
      out += 'H';
    } else if (c == 'a') {
      // The day period goes with the blank that sets it apart.
      while (!out.empty() && out.back() == ' ') out.pop_back();
      // With a leading day period the blanks after it go instead: "a h:mm" gives "H:mm".
      if (out.empty()) {
        while (i + 1 < format.size() && format[i + 1] == ' ') i++;
      }
    } else {
      out += c;
    }
  }
  return out;
}

std::string dateFormat() { return tFormats.date; }
std::string timeFormat() { return tFormats.alwaysUse24HourFormat ? with24HourClock(tFormats.time) : tFormats.time; }

void setDateFormats(const std::string& date, const std::string& time) {
  if (!date.empty()) tFormats.date = date;
  if (!time.empty()) tFormats.time = time;
  // Runs on a kept format too, which is harmless because a converted text no longer ends in "tt".
  tFormats.time = withDayPeriod(tFormats.time);
}

rt::Task<void> initDateFormats(bool alwaysUse24HourFormat) {
  rt::Task<MethodReply> call = invokeRunnerMethod("getLocaleSettings");
  MethodReply reply = co_await call;
  // Stays empty when the call fails or answers with something other than a map; the present
  // formats are then kept.
  ChannelMap answer;
  if (reply.kind == MethodReply::Kind::success) {
    if (auto* map = std::get_if<ChannelMap>(&reply.value)) answer = *map;
  }
  setDateFormats(answer["date_format"], answer["time_format"]);
  // Must be set before the log line, whose timeFormat() reads it.
  tFormats.alwaysUse24HourFormat = alwaysUse24HourFormat;
  kLog.info("Platform.localeName: " + platformLocaleName() + ", dateFormat: " + tFormats.date +
            ", timeFormat: " + timeFormat() +
            ", use always 24hrs format: " + (alwaysUse24HourFormat ? "true" : "false"));
}

std::string getTime(std::int64_t millis) { return formatStamp(millis, timeFormat()); }
std::string getDate(std::int64_t millis) { return formatStamp(millis, tFormats.date); }

std::string getDateOrTime(std::int64_t millis) {
  struct tm stamp = localDate(millis);
  struct tm today = localDate(rt::nowMillis());
  // Compares calendar fields, not elapsed time: just after midnight, a stamp from a few minutes
  // ago already shows its date.
  bool sameDay = stamp.tm_year == today.tm_year && stamp.tm_mon == today.tm_mon && stamp.tm_mday == today.tm_mday;
  return sameDay ? getTime(millis) : getDate(millis);
}

std::optional<rt::TimePoint> getDateTime(const std::string& date, const std::string& time) {
  // "dd.MM.yy" and "HH:mm:ss", as the PBX writes them.
  if (date.size() != 8 || time.size() != 8) return std::nullopt;
  if (date[2] != '.' || date[5] != '.' || time[2] != ':' || time[5] != ':') return std::nullopt;
  // These are the offsets of the three number pairs, the same in both texts.
  for (std::size_t at : {0u, 3u, 6u}) {
    if (!allDigits(date, at, 2) || !allDigits(time, at, 2)) return std::nullopt;
  }
  struct tm local {};
  local.tm_mday = twoDigits(date, 0);
  // struct tm counts months from 0 and years from 1900, so "03" becomes 2 and "24" becomes 124,
  // the year 2024.
  local.tm_mon = twoDigits(date, 3) - 1;
  local.tm_year = 100 + twoDigits(date, 6);
  local.tm_hour = twoDigits(time, 0);
  local.tm_min = twoDigits(time, 3);
  local.tm_sec = twoDigits(time, 6);
  // Lets mktime work out whether daylight saving time applies on that date.
  local.tm_isdst = -1;
  // Days above 31 pass here and are caught by the comparison after mktime.
  if (local.tm_mon < 0 || local.tm_mon > 11 || local.tm_mday < 1 || local.tm_hour > 23 || local.tm_min > 59 ||
      local.tm_sec > 59) {
    return std::nullopt;
  }
  // mktime normalises its argument in place, so it gets a copy and the fields as read stay
  // available for comparison.
  struct tm check = local;
  time_t t = mktime(&check);
  // mktime moves 31.02. to 03.03.; such a text names no real day.
  if (t == static_cast<time_t>(-1) || check.tm_mday != local.tm_mday || check.tm_mon != local.tm_mon) {
    return std::nullopt;
  }
  return std::chrono::system_clock::from_time_t(t);
}

std::string formatDuration(std::chrono::milliseconds duration) {
  long long ms = duration.count();
  const bool negative = ms < 0;
  // Whole seconds toward zero; the magnitude is taken in unsigned form so
  // that the most negative value does not overflow.
  unsigned long long total = (negative ? 0ULL - static_cast<unsigned long long>(ms) : static_cast<unsigned long long>(ms)) / 1000;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", total / 3600, total / 60 % 60, total % 60);
  // The sign counts toward the 8 characters: 5 s before the start is "-0:00:05".
  std::string text = (negative && total > 0 ? "-" : "") + std::string(buf);
  // 3903 s give "1:05:03", seven characters, padded to "01:05:03". A text with a sign already has
  // at least eight, so no zero lands before the "-".
  if (text.size() < 8) text.insert(0, 8 - text.size(), '0');
  return text;
}

std::chrono::milliseconds currentCallTime(const CallTimes& call) {
  const std::int64_t now = rt::nowMillis();
  // A held call without a hold time of its own keeps counting from its start.
  const std::int64_t since = call.isHeld && call.heldSince > 0 ? call.heldSince : call.start;
  return std::chrono::milliseconds(now - since);
}

std::string currentCallTimeString(const CallTimes& call) { return formatDuration(currentCallTime(call)); }

RefreshClock& RefreshClock::instance() {
  // One clock per thread: an owner must unregister on the thread where it registered, or it
  // reaches a different list.
  thread_local RefreshClock clock;
  return clock;
}

rt::Task<void> RefreshClock::registerCallback(const void* owner, Callback callback) {
  if (!timer_.isActive()) {
    timer_ = rt::startPeriodicTimer(kInterval, [this] { (void)tick(); });
  }
  co_await lock_.lock();
  // Owners are compared by address only and never dereferenced here.
  auto it = std::find_if(callbacks_.begin(), callbacks_.end(), [&](auto& e) { return e.first == owner; });
  if (it != callbacks_.end()) {
    it->second = std::move(callback);
  } else {
    callbacks_.emplace_back(owner, std::move(callback));
  }
  lock_.unlock();
}

rt::Task<void> RefreshClock::unregisterCallback(const void* owner) {
  co_await lock_.lock();
  // Removing an unknown owner changes nothing in the list.
  std::erase_if(callbacks_, [&](auto& e) { return e.first == owner; });
  if (callbacks_.empty()) timer_.cancel();
  lock_.unlock();
}

rt::Task<void> RefreshClock::tick() {
  co_await lock_.lock();
  // Unlocks on every way out; without it a throwing callback would leave the lock held and block
  // later ticks and registrations.
  struct Release {
    rt::AsyncMutex& m;
    ~Release() { m.unlock(); }
  } release{lock_};
  // A copy: a callback may register or remove callbacks (they wait for the lock).
  auto callbacks = callbacks_;
  for (auto& [owner, callback] : callbacks) callback();  // a throw ends this pass
}
