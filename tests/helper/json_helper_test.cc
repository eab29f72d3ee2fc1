#include "helper/json_helper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bounded_time.h"
#include "logging/logger.h"
#include "wide_json.h"

namespace {

struct Capture {
  Capture() {
    logging::setWorkerRecordSink([this](const logging::LogRecord& r) { messages.push_back(r.message); });
  }
  ~Capture() { logging::setWorkerRecordSink({}); }
  std::vector<std::string> messages;
};

TEST(TryDecodeJson, Table) {
  struct Case {
    const char* text;
    const char* json;  // nullptr: none
    const char* lastLog;
  } cases[] = {
      {R"({"a":1})", R"({"a":1})", nullptr},
      {R"(garbage {"a":[1,2]} trailing)", R"({"a":[1,2]})", "tryDecodeJson: invalid json data, try to repair"},
      {R"(x [1,{"b":2}] y)", R"([1,{"b":2}])", "tryDecodeJson: invalid json data, try to repair"},
      {R"(x {"a":[1]} ])", R"({"a":[1]})", "tryDecodeJson: invalid json data, try to repair"},
      {"abc", nullptr, "tryDecodeJson: input=abc, no opening bracket found"},
      {"x { y", nullptr, "tryDecodeJson: invalid json data, no closing bracket found"},
      {"} x {", nullptr, "tryDecodeJson: invalid json data, no closing bracket found"},
      {"{ nope }", nullptr, "tryDecodeJson: invalid json data could not be repaired"},
      {"42", "42", nullptr},
  };
  for (const auto& c : cases) {
    Capture log;
    auto value = helper::tryDecodeJson(c.text);
    if (c.json) {
      ASSERT_TRUE(value) << c.text;
      EXPECT_EQ(*value, Json::parse(c.json)) << c.text;
    } else {
      EXPECT_FALSE(value) << c.text;
    }
    if (c.lastLog) {
      ASSERT_FALSE(log.messages.empty()) << c.text;
      EXPECT_EQ(log.messages.back(), c.lastLog) << c.text;
    } else {
      EXPECT_TRUE(log.messages.empty()) << c.text;
    }
  }
}

TEST(TryDecodeJson, DeepNestingDoesNotCrash) {
  std::string deep(200000, '[');
  EXPECT_FALSE(helper::tryDecodeJson(deep));
  std::string balanced = std::string(20000, '[') + std::string(20000, ']');
  EXPECT_FALSE(helper::tryDecodeJson(balanced));
}

// Documents nested deeper than the bound are refused while they are read,
// with one log line, before any value exists that a copy or a print would
// walk recursively; the bound itself is accepted.
TEST(DecodeJson, NestingDeeperThanTheBoundIsRefusedWithOneLogLine) {
  const std::size_t bound = helper::kMaxJsonDepth;
  auto arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto objects = [](std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
    return text + "1" + std::string(depth, '}');
  };
  auto mixed = [](std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += i % 2 ? "{\"m\":" : "[";
    for (std::size_t i = depth; i-- > 0;) text += i % 2 ? "}" : "]";
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"arrays at the bound", arrays(bound), true},
      {"objects at the bound", objects(bound), true},
      {"arrays one deeper", arrays(bound + 1), false},
      {"objects one deeper", objects(bound + 1), false},
      {"arrays 100,000 deep", arrays(100000), false},
      {"objects 100,000 deep", objects(100000), false},
      {"mixed 100,000 deep", mixed(100000), false},
      {"a list of 100,000 deep lists in an answer", "{\"list\":" + arrays(100000) + "}", false},
      {"noise around 100,000 levels", "noise " + arrays(100000) + " noise", false},
  };
  for (const auto& c : cases) {
    for (bool tolerant : {false, true}) {
      // Text with noise around it is JSON only to the tolerant reader.
      if (!tolerant && c.text.starts_with("noise")) continue;
      Capture log;
      auto start = std::chrono::steady_clock::now();
      auto value = tolerant ? helper::tryDecodeJson(c.text) : helper::decodeJson(c.text);
      EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0) << c.name;
      EXPECT_EQ(value.has_value(), c.accepted) << c.name << (tolerant ? " (tolerant)" : "");
      if (c.accepted) {
        // Copied and printed like any answer.
        Json copy = *value;
        EXPECT_EQ(copy.dump().size(), c.text.size()) << c.name;
        EXPECT_TRUE(log.messages.empty()) << c.name;
      } else {
        // One line says why (the tolerant reader may first note its repair).
        const std::string refusal = "JSON document refused: nested deeper than " + std::to_string(bound) + " levels";
        EXPECT_EQ(std::count(log.messages.begin(), log.messages.end(), refusal), 1) << c.name;
        ASSERT_FALSE(log.messages.empty()) << c.name;
        EXPECT_EQ(log.messages.back(), refusal) << c.name;
      }
    }
  }
}

TEST(TryDecodeJson, ObjectWithVeryManyKeysIsRefusedQuickly) {
  auto object = [](int keys) {
    std::string text = "{";
    for (int i = 0; i < keys; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
    return text + "}";
  };
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(helper::tryDecodeJson(object(200000)));
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 3.0);
  auto fine = helper::tryDecodeJson(object(10000));
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->size(), 10000u);
  // Many small objects are fine.
  std::string list = "[";
  for (int i = 0; i < 100000; ++i) list += (i ? ",{\"a\":1}" : "{\"a\":1}");
  EXPECT_EQ(helper::tryDecodeJson(list + "]")->size(), 100000u);
}

}  // namespace

namespace {

// A list of `items` zeros.
std::string listOf(std::size_t items) {
  std::string text = "[";
  for (std::size_t i = 0; i < items; ++i) text += i ? ",0" : "0";
  return text + "]";
}

// Repeated keys read as Json's own parser reads them: the first place, the
// last value; in small objects, in wide ones and nested, and the result
// compares equal (order included) to the parser's.
TEST(DecodeJson, RepeatedKeysKeepTheFirstPlaceAndTheLastValue) {
  std::string wide = "{";
  for (int k = 0; k < 100; ++k) wide += "\"k" + std::to_string(k) + "\":" + std::to_string(k) + ",";
  wide += R"("k5":"late","k99":null,"k0":{"k0":1,"k0":2}})";
  const std::string cases[] = {
      R"({"a":1,"b":2,"a":3})",
      R"({"a":1,"a":2,"a":3})",
      R"([{"x":[1],"y":2,"x":{"z":1,"z":[2]}},{"x":1}])",
      wide,
      R"({"":1,"":2,"b":{}})",
  };
  for (const auto& text : cases) {
    auto value = helper::decodeJson(text);
    ASSERT_TRUE(value) << text;
    const Json own = Json::parse(text);
    EXPECT_EQ(value->dump(), own.dump()) << text;
  }
  auto small = helper::decodeJson(R"({"a":1,"b":2,"a":3})");
  EXPECT_EQ(small->dump(), R"({"a":3,"b":2})");
}

// The whole document is bounded, not only each object: at the bounds a
// document is read, beyond one of them it is refused by the counting pass
// with one warning saying which.
TEST(DecodeJson, EntriesAndBytesOfTheWholeDocumentAreBounded) {
  const std::size_t entries = helper::kMaxJsonEntries;
  std::string bigText = "\"" + std::string(helper::kMaxJsonBytes - 2, 'x') + "\"";
  struct Case {
    const char* name;
    std::string text;
    const char* refusal;  // nullptr: read
  } cases[] = {
      {"entries at the bound", listOf(entries), nullptr},
      {"one entry more", listOf(entries + 1), "more than 1000000 entries"},
      {"objects and keys at the bound", wideObjects(100, 9999), nullptr},
      {"one key more", "[" + wideObjects(100, 9999) + "]", "more than 1000000 entries"},
      {"339 objects of 10,000 keys", wideObjects(339, 10000), "more than 1000000 entries"},
      {"bytes at the bound", bigText, nullptr},
      {"one byte more", bigText + " ", "33554433 bytes, more than 33554432"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Capture log;
    auto value = helper::decodeJson(c.text);
    EXPECT_EQ(value.has_value(), c.refusal == nullptr);
    if (c.refusal) {
      ASSERT_EQ(log.messages.size(), 1u);
      EXPECT_EQ(log.messages[0], std::string("JSON document refused: ") + c.refusal);
    } else {
      EXPECT_TRUE(log.messages.empty());
    }
  }
}

// A PBX answer of 32 MiB made of wide objects (339 of 10,000 keys) took
// half a minute to build before it was used; now the counting pass refuses
// it. A document within the bounds made of the widest objects is built in
// time linear in its size, with every key in place. Timed in the thread's
// processor time: on two cores running six tests, the build took 2.4 s of
// it and 3.8 s of wall time.
TEST(DecodeJson, WideObjectsCostTimeInProportionToTheirSize) {
  const std::string refused = wideObjects(339, 10000);
  ASSERT_LT(refused.size(), helper::kMaxJsonBytes);
  withinCpuSeconds(15, [&] { EXPECT_FALSE(helper::tryDecodeJson(refused)); });
  const std::string read = wideObjects(99, 10000);
  withinCpuSeconds(15, [&] {
    auto value = helper::tryDecodeJson(read);
    ASSERT_TRUE(value);
    ASSERT_EQ(value->size(), 99u);
    EXPECT_EQ((*value)[98].size(), 10000u);
    EXPECT_EQ((*value)[98]["k9999"], 8);
    EXPECT_EQ((*value)[0].begin().key(), "k0");
  });
}

// Limits of the caller's own, and the reason given instead of a log line.
TEST(ReadJson, GivesTheReasonAndLogsNothing) {
  helper::JsonLimits limits;
  limits.maxEntries = 3;
  limits.maxDepth = 2;
  limits.maxKeysPerObject = 2;
  limits.maxBytes = 40;
  struct Case {
    std::string text;
    const char* refusal;  // empty: read
  } cases[] = {
      {"[1,2,3]", ""},
      {"[1,2,3,4]", "more than 3 entries"},
      {"[[1]]", ""},
      {"[[[1]]]", "nested deeper than 2 levels"},
      {R"({"a":1,"b":2})", ""},
      {R"({"a":1,"b":2,"c":3})", "an object has more than 2 keys"},
      {"\"" + std::string(39, 'x'), ""},  // no JSON: no reason
      {"\"" + std::string(40, 'x') + "\"", "42 bytes, more than 40"},
  };
  for (const auto& c : cases) {
    Capture log;
    helper::JsonReading reading = helper::readJson(c.text, limits);
    EXPECT_EQ(reading.refusal, c.refusal) << c.text;
    EXPECT_EQ(reading.value.has_value(), std::string(c.refusal).empty() && c.text[0] != '"') << c.text;
    EXPECT_TRUE(log.messages.empty()) << c.text;
  }
}

// Whole numbers from outside fit their type or are none: never wrapped
// (9999999999 read as an int was 1410065407), and text is read whole.
TEST(JsonInteger, FitsItsTypeOrIsNone) {
  struct Case {
    const char* json;
    std::optional<int> asInt;
    std::optional<std::int64_t> asInt64;
    std::optional<std::uint32_t> asUint32;
    std::optional<int> intFromText;
  } cases[] = {
      {"7", 7, 7, 7u, 7},
      {"-7", -7, -7, std::nullopt, -7},
      {"2147483647", 2147483647, 2147483647, 2147483647u, 2147483647},
      {"2147483648", std::nullopt, 2147483648LL, 2147483648u, std::nullopt},
      {"-2147483648", INT32_MIN, INT32_MIN, std::nullopt, INT32_MIN},
      {"-2147483649", std::nullopt, -2147483649LL, std::nullopt, std::nullopt},
      {"4294967297", std::nullopt, 4294967297LL, std::nullopt, std::nullopt},
      {"9999999999", std::nullopt, 9999999999LL, std::nullopt, std::nullopt},
      {"9223372036854775807", std::nullopt, INT64_MAX, std::nullopt, std::nullopt},
      {"18446744073709551615", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"99999999999999999999", std::nullopt, std::nullopt, std::nullopt, std::nullopt},  // a float to JSON
      {"1.0", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {R"("12")", std::nullopt, std::nullopt, std::nullopt, 12},
      {R"("-12")", std::nullopt, std::nullopt, std::nullopt, -12},
      {R"("9999999999")", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {R"("12abc")", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {R"(" 12")", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {R"("+12")", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {R"("")", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const Json value = Json::parse(c.json);
    EXPECT_EQ(helper::jsonInteger<int>(value), c.asInt);
    EXPECT_EQ(helper::jsonInteger<std::int64_t>(value), c.asInt64);
    EXPECT_EQ(helper::jsonInteger<std::uint32_t>(value), c.asUint32);
    EXPECT_EQ(helper::jsonInteger<int>(value, true), c.intFromText);
    // The member helper: the number, or the fallback and a log line when
    // the number does not fit.
    Capture log;
    EXPECT_EQ(helper::jsonInt(Json{{"n", value}}, "n", -99), c.intFromText.value_or(-99));
    const bool outOfRange = !c.intFromText && (value.is_number_integer() || value == "9999999999");
    EXPECT_EQ(log.messages.size(), outOfRange ? 1u : 0u);
  }
}

}  // namespace
