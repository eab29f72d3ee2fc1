// Numbers in texts that peers write: the linear readers give what the
// patterns they replace gave on ordinary texts, and refuse hostile ones in
// milliseconds on a thread with the default stack.
#include "helper/header_numbers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "bounded_time.h"

namespace {

using helper::digitsAfterFirst;
using helper::firstDigitsAfter;
using helper::leadingNumber;
using helper::wholeNumber;
using Number = std::optional<std::int64_t>;

// Runs `read` on a thread of its own (default stack) without a stall.
template <class F>
auto onPlainThread(F read) {
  decltype(read()) result{};
  std::thread thread([&] { withinSeconds(1, [&] { result = read(); }); });
  thread.join();
  return result;
}

// The patterns the readers replace, for comparison on short texts.
Number byPattern(const std::string& text, bool allowSign) {
  static const std::regex kNumber("^\\s*(-?[0-9]{1,12})\\s*$");
  std::smatch match;
  if (!std::regex_match(text, match, kNumber)) return std::nullopt;
  if (!allowSign && match[1].str().starts_with("-")) return std::nullopt;
  return std::stoll(match[1].str());
}
Number leadingByPattern(const std::string& text) {
  static const std::regex kLeading("^\\s*([0-9]{1,12})");
  std::smatch match;
  if (!std::regex_search(text, match, kLeading)) return std::nullopt;
  return std::stoll(match[1].str());
}
std::string afterFirstByPattern(const std::string& text) {
  static const std::regex kAfter("e=(\\d*)");
  std::smatch match;
  return std::regex_search(text, match, kAfter) ? match[1].str() : "";
}
std::string firstAfterByPattern(const std::string& text) {
  static const std::regex kAfter("e=(\\d+)");
  std::smatch match;
  return std::regex_search(text, match, kAfter) ? match[1].str() : "";
}

// Every text of up to `length` characters from `alphabet`.
std::vector<std::string> allTexts(const std::string& alphabet, std::size_t length) {
  std::vector<std::string> texts{""};
  for (std::size_t i = 0, from = 0; i < length; ++i) {
    const std::size_t to = texts.size();
    for (std::size_t t = from; t < to; ++t) {
      for (char c : alphabet) texts.push_back(texts[t] + c);
    }
    from = to;
  }
  return texts;
}

TEST(HeaderNumbers, Examples) {
  struct Row {
    const char* text;
    Number whole, signedWhole, leading;
  } rows[] = {
      {"3600", 3600, 3600, 3600},
      {" \t3600\r\n", 3600, 3600, 3600},
      {"0", 0, 0, 0},
      {"-5", std::nullopt, -5, std::nullopt},
      {"+5", std::nullopt, std::nullopt, std::nullopt},
      {"- 5", std::nullopt, std::nullopt, std::nullopt},
      {"30;duration=60", std::nullopt, std::nullopt, 30},
      {"30 (busy)", std::nullopt, std::nullopt, 30},
      {"1 2", std::nullopt, std::nullopt, 1},
      {"soon", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"   ", std::nullopt, std::nullopt, std::nullopt},
      {"123456789012", 123456789012, 123456789012, 123456789012},
      {"-123456789012", std::nullopt, -123456789012, std::nullopt},
      // More than 12 digits is no time value (the old leading pattern read
      // the first twelve of them).
      {"1234567890123", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string("\"") + r.text + "\"");
    EXPECT_EQ(wholeNumber(r.text), r.whole);
    EXPECT_EQ(wholeNumber(r.text, true), r.signedWhole);
    EXPECT_EQ(leadingNumber(r.text), r.leading);
  }
  EXPECT_EQ(digitsAfterFirst("active;expires=600", "active;expires="), "600");
  EXPECT_EQ(digitsAfterFirst("active;expires=;x", "active;expires="), "");
  EXPECT_EQ(digitsAfterFirst("active;expires=a active;expires=5", "active;expires="), "");
  EXPECT_EQ(digitsAfterFirst("terminated", "active;expires="), "");
  EXPECT_EQ(firstDigitsAfter("<sip:a@10.0.0.1>;expires=600", "expires="), "600");
  EXPECT_EQ(firstDigitsAfter("<sip:a@h;expires=>;expires=7", "expires="), "7");
  EXPECT_EQ(firstDigitsAfter("<sip:a@h>", "expires="), "");
  EXPECT_EQ(helper::digitsValue("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(helper::digitsValue("9223372036854775808"), std::nullopt);
  EXPECT_EQ(helper::digitsValue("12", 1), std::nullopt);
  EXPECT_EQ(helper::digitsValue(""), std::nullopt);
  EXPECT_EQ(helper::digitsValue("1x"), std::nullopt);
  EXPECT_TRUE(helper::allDigits("0123"));
  EXPECT_FALSE(helper::allDigits(""));
  EXPECT_FALSE(helper::allDigits("12 "));
}

// Every short text of the characters that matter reads as the pattern read it.
TEST(HeaderNumbers, SameAsThePatternsOnShortTexts) {
  for (const auto& text : allTexts("07- \tx", 5)) {
    SCOPED_TRACE("\"" + text + "\"");
    EXPECT_EQ(wholeNumber(text), byPattern(text, false));
    EXPECT_EQ(wholeNumber(text, true), byPattern(text, true));
    EXPECT_EQ(leadingNumber(text), leadingByPattern(text));
  }
  for (const auto& text : allTexts("e=5;", 6)) {
    SCOPED_TRACE("\"" + text + "\"");
    EXPECT_EQ(digitsAfterFirst(text, "e="), afterFirstByPattern(text));
    EXPECT_EQ(firstDigitsAfter(text, "e="), firstAfterByPattern(text));
  }
}

TEST(HeaderNumbers, LongTextsAreRefusedInMilliseconds) {
  const std::string digits(100 * 1024, '7');
  const std::string blanks(100 * 1024, ' ');
  const std::string state = "active;expires=" + digits;
  std::string keys;
  while (keys.size() < 100 * 1024) keys += "expires=";
  const std::string keysThenDigits = keys + digits;
  const std::string keysThenBlanks = keys + blanks;
  EXPECT_EQ(onPlainThread([&] { return wholeNumber(digits, true); }), std::nullopt);
  EXPECT_EQ(onPlainThread([&] { return wholeNumber(blanks + "5" + blanks); }), Number(5));
  EXPECT_EQ(onPlainThread([&] { return wholeNumber(blanks); }), std::nullopt);
  EXPECT_EQ(onPlainThread([&] { return leadingNumber(digits); }), std::nullopt);
  EXPECT_EQ(onPlainThread([&] { return leadingNumber(blanks + "30"); }), Number(30));
  EXPECT_EQ(onPlainThread([&] { return leadingNumber(blanks); }), std::nullopt);
  EXPECT_EQ(onPlainThread([&] { return digitsAfterFirst(state, "active;expires="); }), digits);
  EXPECT_EQ(onPlainThread([&] { return digitsAfterFirst(blanks, "active;expires="); }), "");
  EXPECT_EQ(onPlainThread([&] { return firstDigitsAfter(keysThenDigits, "expires="); }), digits);
  EXPECT_EQ(onPlainThread([&] { return firstDigitsAfter(keysThenBlanks, "expires="); }), "");
  EXPECT_EQ(onPlainThread([&] { return helper::digitsValue(digits); }), std::nullopt);
}

// Seconds a peer wrote, added to a time: none where the clock cannot hold
// the sum (9,300,000,000 s wrapped into the past) or for a negative count.
TEST(HeaderNumbers, SecondsBeyondTheClockAreNone) {
  const rt::TimePoint now{std::chrono::seconds(1'700'000'000)};
  const std::int64_t room = (rt::TimePoint::max() - now) / std::chrono::seconds(1);
  struct Case {
    std::int64_t seconds;
    bool taken;
  } cases[] = {{0, true}, {3600, true}, {999'999'999, true}, {room, true},
               {room + 1, false}, {9'300'000'000, false}, {999'999'999'999, false}, {-1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    const std::optional<rt::TimePoint> at = helper::afterSeconds(now, c.seconds);
    ASSERT_EQ(at.has_value(), c.taken);
    if (at) {
      EXPECT_EQ(*at - now, std::chrono::seconds(c.seconds));
    }
  }
}

// Digits with any number of leading zeros read as their value, a longer
// run of significant digits as the ceiling: "0000000000005" is 5 s (it was
// read as 999,999,999,999 for its length), a million nines the ceiling.
TEST(HeaderNumbers, DigitsUpToACeilingWithLeadingZeros) {
  constexpr std::int64_t kCeiling = 999'999'999'999;
  const std::pair<std::string, Number> cases[] = {
      {"0", 0},
      {"61", 61},
      {"0000000000005", 5},
      {std::string(100'000, '0') + "61", 61},
      {std::string(100'000, '0'), 0},
      {"999999999999", kCeiling},
      {"1000000000000", kCeiling},
      {std::string(1'000'000, '9'), kCeiling},
      {"", std::nullopt},
      {" 61", std::nullopt},
      {"61s", std::nullopt},
      {"-1", std::nullopt},
  };
  for (const auto& [text, value] : cases) {
    EXPECT_EQ(onPlainThread([&] { return helper::digitsValueAtMost(text, kCeiling); }), value) << text.substr(0, 20);
  }
  EXPECT_EQ(helper::digitsValueAtMost("86400", 60), 60);
}

}  // namespace
