// YAML documents read into the JSON value type, and hostile documents.
#include <gtest/gtest.h>

#include "bounded_time.h"

#include "config/yaml_map.h"

namespace {

TEST(YamlMap, ScalarsTypedAsTheCoreSchema) {
  auto map = yamlToMap(
      "a: 5070\nb: \"5070\"\nc: true\nd: True\ne: 'true'\nf: ~\ng:\nh: 1.5\ni: 0x1F\nj: http://x/y\n"
      "k: [1, two]\n\"@uuid\": u\n5: five\nl: 99999999999999999999\n");
  ASSERT_TRUE(map);
  const Json& m = *map;
  EXPECT_EQ(m["a"], 5070);
  EXPECT_EQ(m["b"], "5070");
  EXPECT_EQ(m["c"], true);
  EXPECT_EQ(m["d"], true);
  EXPECT_EQ(m["e"], "true");
  EXPECT_EQ(m["f"], nullptr);
  EXPECT_EQ(m["g"], nullptr);
  EXPECT_EQ(m["h"], 1.5);
  EXPECT_EQ(m["i"], 31);
  EXPECT_EQ(m["j"], "http://x/y");
  EXPECT_EQ(m["k"], Json::array({1, "two"}));
  EXPECT_EQ(m["@uuid"], "u");
  EXPECT_EQ(m["5"], "five");
  EXPECT_EQ(m["l"], "99999999999999999999");
}

TEST(YamlMap, MalformedAndHostileDocuments) {
  EXPECT_FALSE(yamlToMap("a: [1, 2"));
  EXPECT_FALSE(yamlToMap("? [a, b]\n: c\n"));  // a list as key
  EXPECT_EQ(yamlToMap(""), Json(nullptr));

  std::string deep(5000, '[');
  EXPECT_FALSE(yamlToMap(deep + std::string(5000, ']')));

  // Nested aliases expand exponentially; the node limit stops it.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'j'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + prev;
    bomb += "]\n";
    prev = c;
  }
  EXPECT_FALSE(yamlToMap(bomb));

  YamlMapLimits small;
  small.maxInputBytes = 4;
  EXPECT_FALSE(yamlToMap("a: 12345", small));
}

// Maps are built without a search per key (20 maps of 10,000 keys took a
// billion comparisons) and read with every key in place; a repeated key
// keeps its first place and takes its last value, as before.
TEST(YamlMap, WideMapsAreReadInTimeLinearInTheirSize) {
  std::string text;
  for (int m = 0; m < 20; ++m) {
    text += "m" + std::to_string(m) + ":\n";
    for (int k = 0; k < 10000; ++k) text += "  k" + std::to_string(k) + ": " + std::to_string(m) + "\n";
  }
  withinCpuSeconds(10, [&] {
    auto map = yamlToMap(text);
    ASSERT_TRUE(map);
    ASSERT_EQ(map->size(), 20u);
    EXPECT_EQ((*map)["m19"].size(), 10000u);
    EXPECT_EQ((*map)["m19"]["k9999"], 19);
    EXPECT_EQ((*map)["m0"].begin().key(), "k0");
  });
  auto repeated = yamlToMap("a: 1\nb: 2\na: 3\n");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->dump(), R"({"a":3,"b":2})");
}

}  // namespace
