// YAML documents read into the JSON value type, and hostile documents.
#include <gtest/gtest.h>

#include "bounded_time.h"
#include "peak_memory.h"

#include "config/yaml_map.h"
#include "helper/string_utils.h"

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

// One document is one document: the rest of a stream is never dropped
// unseen (a broken second document was not even looked at). Markers that
// end or open the one document are no second one.
TEST(YamlMap, AStreamOfSeveralDocumentsIsRefused) {
  for (const char* text : {"a: 1\n---\nb: *zz\n", "a: 1\n---\nb: 2\n", "---\na: 1\n...\n---\n", "a: 1\n---\n"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(readYaml(text), YamlLimitError);
  }
  for (const char* text : {"---\na: 1\n", "a: 1\n...\n", "---\na: 1\n...\n# the end\n"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(readYaml(text), Json({{"a", 1}}));
  }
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

// An alias inside the collection it names would make a node that holds
// itself (converting it ran out of stack); aliases count what they stand
// for, in entries, texts and nesting, before anything is built (20,000
// aliases of a 50 KB text took 3.6 s and 940 MiB). What a merge key names
// counts the same way.
TEST(YamlMap, AliasesAreRefusedInsideWhatTheyNameAndCountWhatTheyStandFor) {
  auto aliasesOfOneText = [](std::size_t textBytes, std::size_t aliases) {
    std::string text = "t: &t " + std::string(textBytes, 'x') + "\nl:\n";
    for (std::size_t i = 0; i < aliases; ++i) text += "  - *t\n";
    return text;
  };
  // `levels` nested lists under an anchor, and `aliases` of it `at` levels deep.
  auto deepAnchor = [](int levels, int at) {
    return "a: &a " + std::string(levels, '[') + std::string(levels, ']') + "\nb: " + std::string(at, '[') + "*a" +
           std::string(at, ']') + "\n";
  };
  YamlMapLimits limits;
  limits.maxInputBytes = 2 * 1024 * 1024;
  limits.maxEntries = 50'000;
  limits.maxDepth = 200;
  struct Case {
    const char* name;
    std::string text;
    bool limit;  // refused for a limit; else refused as no YAML map
  };
  const Case refused[] = {
      {"a list holding itself", "loop: &a [*a]\n", true},
      {"a map holding itself", "loop: &a {next: *a}\n", true},
      {"an identity holding itself", "identity: &a {displayName: Taken, me: *a}\n", true},
      {"a map holding itself two levels down", "a: &a {b: {c: *a}}\n", true},
      {"a merge key naming its own map", "m: &m {<<: *m}\n", true},
      {"the top holding itself", "&top {a: *top}\n", true},
      {"a block list holding itself", "loop: &a\n  - 1\n  - *a\n", true},
      {"20,000 aliases of a 50 KB text (190 KB)", aliasesOfOneText(50'000, 20'000), true},
      {"49,000 aliases of a 1 MB text (1.3 MB)", aliasesOfOneText(1'000'000, 49'000), true},
      {"aliases of aliases beyond the entries", [] {
         std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
         for (int i = 1; i <= 5; ++i) {
           text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
           for (int j = 0; j < 10; ++j) text += (j ? ", *a" : "*a") + std::to_string(i - 1);
           text += "]\n";
         }
         return text;
       }(), true},
      {"merge keys beyond the texts", [] {
         std::string text = "a0: &a0 {t: " + std::string(1000, 'x') + "}\n";
         for (int i = 1; i <= 12; ++i) {
           const std::string prev = "*a" + std::to_string(i - 1);
           text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " {<<: " + prev + ", m: " + prev + "}\n";
         }
         return text;
       }(), true},
      {"an alias deeper than the nesting bound", deepAnchor(150, 60), true},
      {"a map key that is an alias of a list", "a: &a [1]\n*a : 2\n", false},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    resetPeakMemory();
    const std::size_t residentKb = residentMemoryKb();
    withinCpuSeconds(1, [&] {
      if (c.limit) {
        EXPECT_THROW(readYaml(c.text, limits), YamlLimitError);
      } else {
        try {
          readYaml(c.text, limits);
          ADD_FAILURE() << "read";
        } catch (const YamlLimitError& e) {
          ADD_FAILURE() << e.what();
        } catch (const YamlError&) {
        }
      }
    });
    EXPECT_LT(peakMemoryKb(), residentKb + 64 * 1024) << "KiB at the peak";
  }

  // Within the bounds aliases stand for what they name, also as keys, and
  // an anchor named again names its new node from then on.
  const Json read = readYaml(
      "base: &b {user: ann, port: 5060}\n"
      "copy: *b\n"
      "merged: {<<: *b, port: 5070}\n"
      "k: &k key\n"
      "*k : by alias\n"
      "n: &n 12\n"
      "ns: [*n, *n]\n"
      "n2: &n [again]\n"
      "ns2: *n\n" +
          deepAnchor(150, 49),
      limits);
  EXPECT_EQ(read["copy"], Json::parse(R"({"user": "ann", "port": 5060})"));
  EXPECT_EQ(read["merged"], Json::parse(R"({"user": "ann", "port": 5070})"));
  EXPECT_EQ(read["key"], "by alias");
  EXPECT_EQ(read["ns"], Json::parse("[12, 12]"));
  EXPECT_EQ(read["ns2"], Json::parse(R"(["again"])"));
  EXPECT_EQ(read["b"].dump().size(), 2u * 199);
}

// Tokens that yaml-cpp scans whole before a flow's first event are counted
// on the bytes first: quoted scalars, tags, anchors and aliases with no
// comma between them (a flow of a million '""' took 0.6 s and 95 MB before
// yaml-cpp found it no YAML). Text with NUL bytes is no UTF-8 text: UTF-16
// without its byte order mark was read by yaml-cpp's own guess.
TEST(YamlMap, FlowTokensAreCountedBeforeTheParserAndNulIsNoText) {
  auto repeated = [](const std::string& piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  const YamlMapLimits limits{.maxInputBytes = 2 * 1024 * 1024, .maxDepth = 200, .maxEntries = 50'000};
  const std::pair<const char*, std::string> cases[] = {
      {"empty double-quoted texts", "l: [" + repeated("\"\"", 1'000'000)},
      {"empty single-quoted texts", "l: [" + repeated("''", 1'000'000)},
      {"tags", "l: [" + repeated("!a ", 690'000)},
      {"anchors", "l: [" + repeated("&a ", 690'000)},
      {"aliases", "x: &a 1\nl: [" + repeated("*a ", 690'000)},
  };
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    resetPeakMemory();
    const std::size_t residentKb = residentMemoryKb();
    withinCpuSeconds(1, [&] { EXPECT_THROW(readYaml(text, limits), YamlLimitError); });
    EXPECT_LT(peakMemoryKb(), residentKb + 16 * 1024) << "KiB at the peak";
  }
  // Real documents quote and tag far below the allowance.
  const Json read = readYaml("a: \"x\"\nb: !!str 5\nc: &c 'y'\nd: *c\nl: [\"1\", '2', !!str 3]\n", limits);
  EXPECT_EQ(read.dump(), R"({"a":"x","b":"5","c":"y","d":"y","l":["1","2","3"]})");

  EXPECT_THROW(readYaml(std::string("a\0:\0 \0" "1\0\n\0", 11), limits), YamlError);
  EXPECT_THROW(readYaml(std::string("a: 1\n\0", 6), limits), YamlError);
}

// YAML forms read as YAML readers read them, or refused with their reason.
// A directive stands only in a document's prologue: a '%' that begins a line
// of a quoted text is text ('note: "50\n%"' was refused as a directive). A
// plain merge key gives the map the entries of the maps it names where the
// map has none of its own (an identity given only through one reported
// success and applied nothing). A tag outside the core schema names a value
// the settings do not hold (a !!binary text was stored undecoded); a core
// tag on a value of another type is refused ("port: !!int abc" was the text
// "abc").
TEST(YamlMap, YamlFormsAreReadAsYamlReadsThemOrRefusedWithTheirReason) {
  const YamlMapLimits limits{.maxInputBytes = 2 * 1024 * 1024, .maxDepth = 200, .maxEntries = 50'000};
  struct Case {
    const char* name;
    std::string text;
    std::string read;     // the JSON read; empty when refused
    std::string refused;  // a part of the refusal's reason
  };
  const Case cases[] = {
      {"'%' beginning a line of a double-quoted text", "note: \"50\n%\"\n", R"({"note":"50 %"})", ""},
      {"'%' beginning a line of a single-quoted text", "note: '50\n%'\n", R"({"note":"50 %"})", ""},
      {"'%' in an indented block text", "note: |\n  %x\n", R"({"note":"%x\n"})", ""},
      {"'%' beginning a continuation line of a plain text", "note: 50\n  %\n", R"({"note":"50 %"})", ""},
      {"a directive before the content", "%YAML 1.2\n---\na: 1\n", "", "a directive"},
      {"a directive after comments and blank lines", "# settings\n\n   \n%TAG !e! tag:e\n---\na: 1\n", "",
       "a directive"},
      {"a directive after a byte order mark", "\xEF\xBB\xBF%TAG !e! tag:e\n---\na: 1\n", "", "a directive"},
      {"a directive after the document's end", "a: 1\n...\n%TAG !e! tag:e\n---\nb: !e!x 2\n", "", "a directive"},
      {"a directive after an empty document's end", "...\n%TAG !e! tag:e\n---\nb: !e!x 2\n", "", "a directive"},
      {"a directive after the content", "a: 1\n%TAG !e! tag:e\n---\nb: !e!x 2\n", "", "more than one document"},
      {"a directive right after the start marker", "---\n%TAG !e! tag:e\nb: !e!x 2\n", "",
       "more than one document"},
      {"'%' beginning a line after a quoted text closed", "note: \"50\"\n%TAG !e! tag:e\n---\nb: !e!x 2\n", "",
       "more than one document"},
      {"a merge key", "base: &b {user: ann, port: 5060}\nidentity: {<<: *b}\n",
       R"({"base":{"user":"ann","port":5060},"identity":{"user":"ann","port":5060}})", ""},
      {"a merge key under the map's own entries", "b: &b {user: ann, port: 5060}\nm: {port: 5070, <<: *b}\n",
       R"({"b":{"user":"ann","port":5060},"m":{"user":"ann","port":5070}})", ""},
      {"a merge key of a list of maps, the first first",
       "a: &a {x: 1}\nb: &b {x: 2, y: 2}\nm:\n  <<: [*a, *b]\n  z: 3\n",
       R"({"a":{"x":1},"b":{"x":2,"y":2},"m":{"x":1,"y":2,"z":3}})", ""},
      {"merge keys of merged maps", "a: &a {x: 1}\nb: &b {<<: *a, y: 2}\nm: {<<: *b}\n",
       R"({"a":{"x":1},"b":{"x":1,"y":2},"m":{"x":1,"y":2}})", ""},
      {"a merge key of a map written in place", "m: {<<: {x: 1}, y: 2}\n", R"({"m":{"x":1,"y":2}})", ""},
      {"a quoted \"<<\" is a key", "b: &b {x: 1}\nm: {\"<<\": *b}\n", R"({"b":{"x":1},"m":{"<<":{"x":1}}})", ""},
      {"a merge key naming a text", "t: &t text\nm: {<<: *t}\n", "", "a merge key ('<<') that names no map"},
      {"a merge key naming a list of texts", "m: {<<: [a, b]}\n", "", "a merge key ('<<') that names no map"},
      {"a merge key naming nothing", "m: {<<: }\n", "", "a merge key ('<<') that names no map"},
      {"a !!binary text", "password: !!binary c2VjcmV0\n", "", "a tag the settings do not read: !!binary"},
      {"a !!timestamp", "at: !!timestamp 2001-12-14\n", "", "a tag the settings do not read: !!timestamp"},
      {"a !!set", "s: !!set {a, b}\n", "", "a tag the settings do not read: !!set"},
      {"a !!omap", "o: !!omap [a: 1, b: 2]\n", "", "a tag the settings do not read: !!omap"},
      {"a local tag", "n: !name text\n", "", "a tag the settings do not read: !name"},
      {"a tag of 100 KB", "n: !" + std::string(100'000, 't') + " text\n", "", "a tag the settings do not read"},
      {"a long tag, cut in the reason", "n: !" + std::string(200, 't') + " text\n", "",
       "a tag the settings do not read: !" + std::string(63, 't') + "... (only"},
      {"the core schema's tags", "a: !!str 5\nb: !!int 5\nc: !!float 1.5\nd: !!bool true\ne: !!null ~\n"
                                 "f: !!map {x: 1}\ng: !!seq [1]\nh: ! 5\n",
       R"({"a":"5","b":5,"c":1.5,"d":true,"e":null,"f":{"x":1},"g":[1],"h":"5"})", ""},
      {"core tags in other places", "a: !<tag:yaml.org,2002:str> 5\nb: !<!> 5\n!!str c: ! x\nd: !!float 1\n",
       R"({"a":"5","b":"5","c":"x","d":1})", ""},
      {"an !!int that is no integer", "port: !!int abc\n", "", "a text tagged !!int that is none"},
      {"an !!int beyond 64 bits", "port: !!int 99999999999999999999\n", "", "a text tagged !!int that is none"},
      {"a !!float that is no number", "x: !!float .inf\n", "", "a text tagged !!float that is none"},
      {"a !!bool that is no truth value", "on: !!bool 5\n", "", "a text tagged !!bool that is none"},
      {"a !!null that is a text", "n: !!null x\n", "", "a text tagged !!null that is none"},
      {"a !!map on a list", "m: !!map [1, 2]\n", "", "a list tagged !!map that is none"},
      {"a !!seq on a map", "s: !!seq {a: 1}\n", "", "a map tagged !!seq that is none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    withinCpuSeconds(1, [&] {
      try {
        const Json read = readYaml(c.text, limits);
        EXPECT_EQ(read.dump(), c.read);
      } catch (const YamlError& e) {
        EXPECT_TRUE(c.read.empty()) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.refused), std::string::npos) << e.what();
        EXPECT_TRUE(helper::StringUtils::isUtf8Text(e.what())) << e.what();
      }
    });
  }
}

// A merge key moves what it names; what merging makes is bounded like what
// is read: a map of more keys than a map may have once merged is refused.
TEST(YamlMap, MergedMapsStayWithinTheKeysOfAMap) {
  YamlMapLimits limits;
  limits.maxKeysPerMap = 4;
  EXPECT_EQ(readYaml("a: &a {p: 1, q: 2}\nm: {<<: *a, r: 3, s: 4}\n", limits)["m"].size(), 4u);
  try {
    readYaml("a: &a {p: 1, q: 2}\nb: &b {r: 3, s: 4}\nm: {<<: [*a, *b], t: 5}\n", limits);
    ADD_FAILURE() << "read";
  } catch (const YamlLimitError& e) {
    EXPECT_NE(std::string(e.what()).find("more than 4 keys once merged"), std::string::npos) << e.what();
  }
}

}  // namespace
