// Large and odd input from peers: parsers finish quickly, never crash, and
// printing never puts raw control characters on the wire. The larger inputs
// are timed in the thread's processor time: on two cores running six tests,
// their wall time stretched to several seconds.
#include <gtest/gtest.h>

#include "bounded_time.h"

#include <chrono>

#include "logging/logger.h"
#include "pj/sip_helper.h"
#include "pj/types/named_uri.h"
#include "pj/types/sip_message.h"

namespace {

// Swallows the worker's log records while it is in scope. The destructor puts an empty sink back,
// even when a failed assertion or an exception leaves the test early.
class Quiet {
 public:
  Quiet() { logging::setWorkerRecordSink([](const logging::LogRecord&) {}); }
  ~Quiet() { logging::setWorkerRecordSink({}); }
};

// Reserves the full length first, so building an input costs time linear in its size.
std::string repeat(const std::string& piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

const size_t kBig = 200000;

TEST(HostileInput, LongUrisParseInLinearTime) {
  Quiet quiet;
  const std::string texts[] = {
      "sip:" + repeat("a", kBig) + "@h",
      "sip:u@h" + repeat(";p=v", kBig / 4),
      "sip:u@h?" + repeat("a=b&", kBig / 4),
      [] {
        std::string distinct = "sip:u@h";
        // Gives 25000 different names, ";p0=v" to ";p24999=v". The repeated ";p=v" above has a
        // single name, so only this text shows a lookup that slows down as names pile up.
        for (size_t i = 0; i < kBig / 8; ++i) distinct += ";p" + std::to_string(i) + "=v";
        return distinct;
      }(),
      "sip:" + repeat(":", kBig) + "@h",
      "sip:" + repeat("@", kBig),
      repeat("[", kBig),
  };
  for (const auto& text : texts) {
    // Each text has its own time limit, covering parsing and printing. Refusing a text with
    // UriDecodeError is a valid outcome; no other exception is caught here.
    withinSeconds(3, [&] {
      try {
        pj::SipUri uri(text);
        (void)uri.toString();
      } catch (const pj::UriDecodeError&) {
      }
    });
  }
}

TEST(HostileInput, LongNameAddrListsParseInBoundedTime) {
  Quiet quiet;
  // The divisors are the lengths of the pieces, so each text has about 200000 characters:
  // "<sip:a@b>, " has 11, which gives 18181 entries.
  const std::string texts[] = {
      repeat("<sip:a@b>, ", kBig / 11),
      repeat("\"a,", kBig / 3),
      repeat("\"\\\"", kBig / 3),
      repeat(" ", kBig) + "sip:a@b",
      repeat("a ", kBig / 2),
      repeat("<", kBig),
      repeat("x <y", kBig / 4),
      "\"" + repeat("\\", kBig),
  };
  for (const auto& text : texts) {
    withinCpuSeconds(5, [&] {
      try {
        (void)pj::NamedUri::parseString(text);
        (void)pj::NamedUri::parse1(text, true);
      } catch (const pj::UriDecodeError&) {
      }
    });
  }
}

TEST(HostileInput, ManyHeadersAreFiledInBoundedTime) {
  Json headers = Json::array();
  for (int i = 0; i < 50000; ++i) {
    // Every name is different, so no header can merge with another and the count must stay at
    // exactly 50000.
    std::string name = "X-H" + std::to_string(i);
    headers.push_back(Json{{"name", name}, {"printed", name + ": " + repeat("v,", 4)}});
  }
  // About 1.3 s of processor time, 1.9 s on two cores running six tests.
  withinCpuSeconds(10, [&] {
    auto message = pj::SipMessage::from(Json{{"method", "NOTIFY"}, {"headers", headers}});
    ASSERT_TRUE(message);
    EXPECT_EQ(message->headers.size(), 50000u);
    // Writing the message out and reading it back counts towards the same time limit as the first
    // parse.
    auto back = pj::SipMessage::from(message->toJson());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->headers.size(), 50000u);
  });
}

TEST(HostileInput, LongNumbersAreCheap) {
  withinSeconds(3, [&] {
    std::string digits = "0" + repeat("1", kBig);
    auto [cleaned, isNumber] = pj::SipUri::cleanPhoneNumber(digits, nullptr);
    EXPECT_TRUE(isNumber);
    EXPECT_EQ(cleaned, digits);
    EXPECT_FALSE(pj::cleanupNumberForPasting(digits, nullptr));
    (void)pj::compareUsers(digits, digits, nullptr, true, false);
  });
}

TEST(HostileInput, GenericUrisNeverPrintControlCharacters) {
  Quiet quiet;
  for (const char* text : {"<http://a b\r\nX: y>", "<mailto:a\x01@b>", "<x:\xff>", "<http://[::1>"}) {
    auto value = pj::NamedUri::parse1(text, true);
    // Refusing a text by an empty result is fine; only what does get parsed must print cleanly.
    if (!value) continue;
    // The cast matters where char is signed: the byte 0xff would compare as -1 and fail, although
    // only values below 0x20 are meant.
    for (char c : value->toString()) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << text;
  }
}

}  // namespace
