// The dates of HTTP headers: the three forms RFC 9110 has a recipient read,
// and texts that are none of them.
#include "helper/http_date.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

using helper::httpDateSeconds;

// A text that is no date must give none rather than 0, since 0 is a real result: the first second
// of 1970.
TEST(HttpDate, TheThreeFormsAndNothingElse) {
  constexpr std::int64_t kExample = 784111777;  // 1994-11-06 08:49:37 UTC
  // Two-digit years land in both centuries: 94 is 1994 and 26 is 2026. The weekday is not compared
  // with the date, as 16 Nov 1994 was a Wednesday and is read with "Sun". Days that do not exist,
  // such as 30 Feb, are refused and not carried into the next month. A one-digit day needs its
  // padding, a zero or a second space depending on the form.
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kExample},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kExample},
      {"Sun Nov  6 08:49:37 1994", kExample},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Tue, 29 Feb 2028 23:59:59 GMT", 1835481599},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      {"Thursday, 17-Dec-26 12:00:00 GMT", 1797508800},
      {"Sun Nov 16 08:49:37 1994", kExample + 10 * 86400},
      // Not a date of any of the forms.
      {"", std::nullopt},
      {"120", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 30 Feb 2000 08:49:37 GMT", std::nullopt},
      {"Sun, 29 Feb 1900 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov -994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
      {std::string(100'000, '9'), std::nullopt},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(httpDateSeconds(text), seconds) << text;
}

}  // namespace
