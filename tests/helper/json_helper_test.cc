#include "helper/json_helper.h"

#include <gtest/gtest.h>

#include <chrono>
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
  EXPECT_TRUE(helper::tryDecodeJson(balanced));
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
