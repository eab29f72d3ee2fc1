#include "provisioning/provisioning_document.h"

#include <gtest/gtest.h>

#include "bounded_time.h"
#include "config/yaml_map.h"
#include "provisioning/provisioning_exception.h"
#include "xml_bombs.h"

namespace {

using provisioning::ProvisioningDocumentError;
using provisioning::ProvisioningFormat;
using provisioning::readDocument;
using provisioning::yamlToJson;

TEST(YamlToJsonTest, PlainScalarsAreTypedQuotedOnesStayTexts) {
  Json v = yamlToJson(
      "identity:\n"
      "  username: \"1234\"\n"
      "  port: 5061\n"
      "  negative: -12\n"
      "  hex: 0x1F\n"
      "  octal: 0o17\n"
      "  ratio: 1.5\n"
      "  exp: 2e3\n"
      "  enabled: true\n"
      "  off: False\n"
      "  none: ~\n"
      "  empty:\n"
      "  name: Alice\n"
      "  quotedTrue: 'true'\n"
      "  huge: 123456789012345678901234567890\n"
      "  inf: .inf\n"
      "list: [1, two, 3.0]\n");
  const Json& id = v["identity"];
  EXPECT_EQ(id["username"], "1234");
  EXPECT_EQ(id["port"], 5061);
  EXPECT_EQ(id["negative"], -12);
  EXPECT_EQ(id["hex"], 31);
  EXPECT_EQ(id["octal"], 15);
  EXPECT_DOUBLE_EQ(id["ratio"].get<double>(), 1.5);
  EXPECT_DOUBLE_EQ(id["exp"].get<double>(), 2000.0);
  EXPECT_EQ(id["enabled"], true);
  EXPECT_EQ(id["off"], false);
  EXPECT_TRUE(id["none"].is_null());
  EXPECT_TRUE(id["empty"].is_null());
  EXPECT_EQ(id["name"], "Alice");
  EXPECT_EQ(id["quotedTrue"], "true");
  EXPECT_EQ(id["huge"], "123456789012345678901234567890");
  EXPECT_EQ(id["inf"], ".inf");
  EXPECT_EQ(v["list"], Json::parse(R"([1, "two", 3.0])"));
  // Key order is kept.
  EXPECT_EQ(id.begin().key(), "username");
}

// Provisioning and the configuration read YAML through one reader: one
// document gives one map, explicit tags and null keys included.
TEST(YamlToJsonTest, ProvisioningAndConfigurationReadTheSameMap) {
  const std::string document =
      "telephony:\n"
      "  areaCode: !!str 0531\n"
      "  port: !!int 5061\n"
      "  plain: 0531\n"
      "  quoted: '12'\n"
      "  ~: no key\n"
      "  null: null key\n"
      "  list: [true, ~, 1.5e3, 0x10, .nan]\n";
  Json viaProvisioning = readDocument(ProvisioningFormat::yaml, document).map.value();
  std::optional<Json> viaConfiguration = yamlToMap(document);
  ASSERT_TRUE(viaConfiguration);
  EXPECT_EQ(viaProvisioning, *viaConfiguration);
  const Json& t = viaProvisioning["telephony"];
  EXPECT_EQ(t["areaCode"], "0531");
  EXPECT_EQ(t["port"], 5061);
  EXPECT_EQ(t["plain"], 531);
  EXPECT_EQ(t["quoted"], "12");
  EXPECT_EQ(t["null"], "null key");  // the later of the two null keys
  EXPECT_EQ(t["list"], Json::parse(R"([true, null, 1500.0, 16, ".nan"])"));
}

TEST(YamlToJsonTest, HostileDocumentsFailInsteadOfExploding) {
  // Each level doubles the tree through aliases: 2^40 values if expanded.
  std::string laughs = "a0: &a0 [x, x]\n";
  for (int i = 1; i <= 40; ++i) {
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + ", *a" +
              std::to_string(i - 1) + "]\n";
  }
  EXPECT_THROW(readDocument(ProvisioningFormat::yaml, laughs), ProvisioningDocumentError);
  EXPECT_THROW(readDocument(ProvisioningFormat::yaml, std::string(100000, '[')), ProvisioningDocumentError);
  EXPECT_THROW(readDocument(ProvisioningFormat::yaml, "a: [1, 2"), ProvisioningDocumentError);
  EXPECT_THROW(readDocument(ProvisioningFormat::yaml, "- 1\n- 2\n"), ProvisioningDocumentError);  // no map
  EXPECT_THROW(readDocument(ProvisioningFormat::yaml, ""), ProvisioningDocumentError);
  EXPECT_THROW(readDocument(ProvisioningFormat::yaml, "{[a]: 1}"), ProvisioningDocumentError);  // key not a text
}

// Bytes that are no UTF-8 never reach a value: yaml-cpp passed them into its
// texts, and laying such a map over the configuration threw from deep inside
// (printing a value that a number field got as a map). Found by
// fuzz_provisioning.
TEST(ReadDocumentTest, TextThatIsNoUtf8IsRefusedInEveryFormat) {
  struct Case {
    const char* name;
    ProvisioningFormat format;
    std::string text;
  };
  const Case cases[] = {
      {"yaml, a map where a number goes", ProvisioningFormat::yaml, "identity: &id\n port: \n  non: \xde!!"},
      {"yaml, a list where a text goes", ProvisioningFormat::yaml, "identity:\n  displayName: [\"\xff\"]\n"},
      {"yaml, a key", ProvisioningFormat::yaml, "identity:\n  \xc3: x\n"},
      {"json", ProvisioningFormat::json, "{\"identity\": {\"port\": {\"a\": \"\xde\"}}}"},
      {"xml", ProvisioningFormat::xml, "<config><identity><port><a>\xde</a></port></identity></config>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(readDocument(c.format, c.text), ProvisioningDocumentError);
  }
}

TEST(ReadDocumentTest, JsonMustBeAMapAndNotTooDeep) {
  auto doc = readDocument(ProvisioningFormat::json, R"({"identity": {"username": "u"}})");
  EXPECT_EQ(doc.map->at("identity").at("username"), "u");
  EXPECT_EQ(doc.text, R"({"identity": {"username": "u"}})");
  for (std::string bad : {std::string("[1,2]"), std::string("\"text\""), std::string("{"), std::string(""),
                          std::string(5000, '[') + std::string(5000, ']')}) {
    EXPECT_THROW(readDocument(ProvisioningFormat::json, bad), ProvisioningDocumentError) << bad.substr(0, 20);
  }
  // Brackets inside strings do not count as nesting.
  EXPECT_NO_THROW(readDocument(ProvisioningFormat::json, "{\"a\": \"" + std::string(5000, '[') + "\"}"));
}

TEST(ReadDocumentTest, XmlKeepsTextAndMapsWhenWellFormed) {
  auto doc = readDocument(ProvisioningFormat::xml, "<config><identity><username>u</username></identity></config>");
  EXPECT_EQ(doc.format, ProvisioningFormat::xml);
  ASSERT_TRUE(doc.map.has_value());
  EXPECT_EQ((*doc.map)["config"]["identity"]["username"], "u");
  EXPECT_EQ(doc.text, "<config><identity><username>u</username></identity></config>");
}

// Documents beyond the size or element bounds are refused in every format;
// at the bounds they are read. Comments and CDATA do not count as elements.
TEST(ReadDocumentTest, SizeAndElementCountAreBounded) {
  using provisioning::kMaxSettingsBytes;
  using provisioning::kMaxSettingsElements;
  auto xml = [](std::size_t elements) {
    std::string text = "<config>";
    for (std::size_t i = 1; i < elements; ++i) text += "<e/>";
    return text + "</config>";
  };
  auto jsonList = [](std::size_t items) {
    std::string text = "{\"l\":[";
    for (std::size_t i = 0; i < items; ++i) text += i ? ",0" : "0";
    return text + "]}";
  };
  auto yamlList = [](std::size_t items) {
    std::string text = "l:\n";
    for (std::size_t i = 0; i < items; ++i) text += "  - 0\n";
    return text;
  };
  auto yamlFlowList = [](std::size_t items) {
    std::string text = "l: [";
    for (std::size_t i = 0; i < items; ++i) text += i ? ", 0" : "0";
    return text + "]\n";
  };
  struct Case {
    const char* name;
    ProvisioningFormat format;
    std::string text;
    bool refused;
  };
  const Case cases[] = {
      {"xml at the element bound", ProvisioningFormat::xml, xml(kMaxSettingsElements), false},
      {"xml one element more", ProvisioningFormat::xml, xml(kMaxSettingsElements + 1), true},
      {"xml elements in a comment and CDATA", ProvisioningFormat::xml,
       "<config><!--" + xml(kMaxSettingsElements + 1) + "--><![CDATA[" + xml(kMaxSettingsElements + 1) +
           "]]></config>",
       false},
      {"xml beyond the size bound", ProvisioningFormat::xml,
       "<config><x>" + std::string(kMaxSettingsBytes, 'x') + "</x></config>", true},
      // The map's own entry counts too.
      {"json at the entry bound", ProvisioningFormat::json, jsonList(kMaxSettingsElements - 1), false},
      {"json one entry more", ProvisioningFormat::json, jsonList(kMaxSettingsElements), true},
      {"json beyond the size bound", ProvisioningFormat::json,
       "{\"x\":\"" + std::string(kMaxSettingsBytes, 'x') + "\"}", true},
      {"yaml at the entry bound", ProvisioningFormat::yaml, yamlList(kMaxSettingsElements - 1), false},
      {"yaml one entry more", ProvisioningFormat::yaml, yamlList(kMaxSettingsElements), true},
      {"yaml flow list at the entry bound", ProvisioningFormat::yaml, yamlFlowList(kMaxSettingsElements - 1), false},
      {"yaml flow list one entry more", ProvisioningFormat::yaml, yamlFlowList(kMaxSettingsElements), true},
  };
  for (const Case& c : cases) {
    if (c.refused) {
      EXPECT_THROW(readDocument(c.format, c.text), ProvisioningDocumentError) << c.name;
      EXPECT_TRUE(provisioning::settingsDocumentRefusal(c.format, c.text) || c.format != ProvisioningFormat::xml)
          << c.name;
    } else {
      EXPECT_NO_THROW(readDocument(c.format, c.text)) << c.name;
    }
  }
}

// YAML is counted before yaml-cpp builds its tree, and a flow collection
// (which yaml-cpp scans whole before its first event) before yaml-cpp sees
// the text: documents of 2 MB are refused in little time and memory. (190,000
// keys took 193 MiB and 0.9 s before they were refused; a flow a million
// levels deep 290 MiB and 0.7 s.)
TEST(ReadDocumentTest, HugeYamlIsRefusedBeforeItsTreeIsBuilt) {
  // `count` keys at the top, or in maps of `perMap`.
  auto keys = [](std::size_t count, std::size_t perMap) {
    std::string text;
    for (std::size_t k = 0; k < count; ++k) {
      if (perMap == 0) {
        text += "k" + std::to_string(k) + ": 1\n";
        continue;
      }
      if (k % perMap == 0) text += "m" + std::to_string(k) + ":\n";
      text += "  k" + std::to_string(k % perMap) + ": 1\n";
    }
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"190,000 keys in one map", keys(190'000, 0)},
      {"180,000 keys in maps of 10,000", keys(180'000, 10'000)},
      {"a flow a million levels deep", "a: " + std::string(1'000'000, '[') + std::string(1'000'000, ']')},
      {"a flow of a million items", [] {
         std::string text = "a: [";
         for (int i = 0; i < 999'999; ++i) text += "1,";
         return text + "1]";
       }()},
      {"an alias bomb", [] {
         std::string text = "a0: &a0 [x, x]\n";
         for (int i = 1; i <= 40; ++i) {
           const std::string prev = "*a" + std::to_string(i - 1);
           text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev + ", " + prev + "]\n";
         }
         return text;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.text.size(), provisioning::kMaxSettingsBytes);
    const long before = xmlbomb::peakMegabytes();
    withinCpuSeconds(2, [&] {
      try {
        readDocument(ProvisioningFormat::yaml, c.text);
        ADD_FAILURE() << "read";
      } catch (const ProvisioningDocumentError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("settings document refused: ", 0), 0u) << e.what();
      }
    });
    EXPECT_LT(xmlbomb::peakMegabytes() - before, 64) << "MB more at the peak";
  }
}

}  // namespace
