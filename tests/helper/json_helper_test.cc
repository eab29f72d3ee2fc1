#include "helper/json_helper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "logging/logger.h"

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
