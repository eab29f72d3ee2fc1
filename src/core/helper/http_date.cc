/*
 * Turns an HTTP date into seconds since 1970 by trying three fixed layouts in turn. Each layout
 * function puts a fresh DateReader on the whole text, consumes it from left to right into a Civil
 * and hands that to secondsOf, which checks the ranges and does the calendar arithmetic. The first
 * step that fails ends the attempt with nullopt. The weekday has to be a known name but is not
 * compared with the date.
 */
#include "helper/http_date.h"

#include <array>
#include <cstddef>

namespace helper {
namespace {

// The position in the table is the month number from 0 that daysInMonth and daysFromEpoch expect,
// so the order must stay.
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays{"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                    "Friday", "Saturday", "Sunday"};

// Reads the text from the front; every step takes what it knows or fails.
class DateReader {
 public:
  explicit DateReader(std::string_view text) : rest_(text) {}

  // On a mismatch the rest stays untouched; oneOf and the day padding in asctimeDate depend on
  // that to try one thing after another.
  bool literal(std::string_view word) {
    if (rest_.substr(0, word.size()) != word) return false;
    rest_.remove_prefix(word.size());
    return true;
  }
  template <std::size_t N>
  std::optional<int> oneOf(const std::array<std::string_view, N>& words) {
    for (std::size_t i = 0; i < N; i++) {
      if (literal(words[i])) return static_cast<int>(i);
    }
    return std::nullopt;
  }
  // Exactly `count` digits.
  std::optional<int> digits(std::size_t count) {
    if (rest_.size() < count) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; i++) {
      const char c = rest_[i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    rest_.remove_prefix(count);
    return value;
  }
  bool atEnd() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

struct Civil {
  std::optional<int> year, month, day, hour, minute, second;
};

bool readTime(DateReader& r, Civil& c) {
  c.hour = r.digits(2);
  if (!c.hour || !r.literal(":")) return false;
  c.minute = r.digits(2);
  if (!c.minute || !r.literal(":")) return false;
  c.second = r.digits(2);
  return c.second.has_value();
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int year, int month) {
  constexpr std::array<int, 12> kDaysIn{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 1 && leapYear(year) ? 29 : kDaysIn[static_cast<std::size_t>(month)];
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar
// (month from 0).
std::int64_t daysFromEpoch(int year, int month, int day) {
  // Years are counted from March, so a leap day comes last in its year. 1970-01-01 gives y 1969,
  // era 4, yearOfEra 369, dayOfYear 306 and dayOfEra 135080, and 4 * 146097 + 135080 - 719468 is
  // 0.
  const std::int64_t y = year - (month < 2 ? 1 : 0);
  // Division truncates towards zero, so a negative y is shifted first: January of year 0 has y -1
  // and lands in era -1 as year 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yearOfEra = y - era * 400;
  const std::int64_t m = month + 1;
  const std::int64_t dayOfYear = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

std::optional<std::int64_t> secondsOf(const Civil& c) {
  if (!c.year || !c.month || !c.day || !c.hour || !c.minute || !c.second) return std::nullopt;
  if (*c.day < 1 || *c.day > daysInMonth(*c.year, *c.month)) return std::nullopt;
  // Second 60 is let through for leap seconds; 23:59:60 gives the same number as 00:00:00 of the
  // next day.
  if (*c.hour > 23 || *c.minute > 59 || *c.second > 60) return std::nullopt;
  return daysFromEpoch(*c.year, *c.month, *c.day) * 86400 + *c.hour * 3600 + *c.minute * 60 + *c.second;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::int64_t> imfFixdate(std::string_view text) {
  DateReader r(text);
  Civil c;
  if (!r.oneOf(kDays) || !r.literal(", ")) return std::nullopt;
  c.day = r.digits(2);
  if (!c.day || !r.literal(" ")) return std::nullopt;
  c.month = r.oneOf(kMonths);
  if (!c.month || !r.literal(" ")) return std::nullopt;
  c.year = r.digits(4);
  if (!c.year || !r.literal(" ") || !readTime(r, c) || !r.literal(" GMT") || !r.atEnd()) return std::nullopt;
  return secondsOf(c);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<std::int64_t> rfc850Date(std::string_view text) {
  DateReader r(text);
  Civil c;
  if (!r.oneOf(kLongDays) || !r.literal(", ")) return std::nullopt;
  c.day = r.digits(2);
  if (!c.day || !r.literal("-")) return std::nullopt;
  c.month = r.oneOf(kMonths);
  if (!c.month || !r.literal("-")) return std::nullopt;
  std::optional<int> year = r.digits(2);
  if (!year || !r.literal(" ") || !readTime(r, c) || !r.literal(" GMT") || !r.atEnd()) return std::nullopt;
  // 69 becomes 2069, 70 becomes 1970.
  c.year = *year < 70 ? 2000 + *year : 1900 + *year;
  return secondsOf(c);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<std::int64_t> asctimeDate(std::string_view text) {
  DateReader r(text);
  Civil c;
  if (!r.oneOf(kDays) || !r.literal(" ")) return std::nullopt;
  c.month = r.oneOf(kMonths);
  if (!c.month || !r.literal(" ")) return std::nullopt;
  // The separating space is already taken, so a second one is the padding of a one-digit day.
  c.day = r.literal(" ") ? r.digits(1) : r.digits(2);
  if (!c.day || !r.literal(" ") || !readTime(r, c) || !r.literal(" ")) return std::nullopt;
  c.year = r.digits(4);
  if (!c.year || !r.atEnd()) return std::nullopt;
  return secondsOf(c);
}

}  // namespace

std::optional<std::int64_t> httpDateSeconds(std::string_view text) {
  // The layouts differ at the fourth character (a comma, a letter, a space), so a text matches at
  // most one and the order of the attempts does not affect the result.
  if (auto at = imfFixdate(text)) return at;
  if (auto at = rfc850Date(text)) return at;
  return asctimeDate(text);
}

}  // namespace helper
