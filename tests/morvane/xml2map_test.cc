/*
 * Runs XML text through the converter and compares the outcome with expected JSON. Nearly all
 * input goes through one helper with the default limits, where an empty optional stands for a
 * refusal. A table of small documents fixes the rules of the mapping; later tests build large or
 * hostile documents and put their conversion under a time bound. Several refusals are paired with
 * a similar document that must still convert, so a limit set too low is noticed as well.
 */
#include "morvane/xml2map.h"

#include <gtest/gtest.h>

#include "bounded_time.h"

#include <chrono>
#include <fstream>

#include "temp_home.h"

using morvane::Xml2Map;

namespace {

std::optional<Json> convert(const std::string& xml) { return Xml2Map(xml).transform(); }

struct Case {
  const char* name;
  const char* xml;
  const char* json;  // expected converted document
};

class Xml2MapExamples : public ::testing::TestWithParam<Case> {};

TEST_P(Xml2MapExamples, Converts) {
  auto result = convert(GetParam().xml);
  ASSERT_TRUE(result) << GetParam().xml;
  EXPECT_EQ(result->dump(), Json::parse(GetParam().json).dump());
}

// An element with text alone becomes a string, an empty one an empty object, and a repeated name
// an array. Beside attributes or children the text moves to #text, where a later piece replaces an
// earlier one: hello, then world, leaves world. CDATA keeps the blanks and line feeds that plain
// text loses.
const Case kCases[] = {
    {"Example", R"(<a x="1"><b>t</b><b>u</b><c/></a>)", R"({"a":{"@x":"1","b":["t","u"],"c":{}}})"},
    {"WhiteSpaceOnly", "<a>  \n\t </a>", R"({"a":{}})"},
    {"AttributeAndText", R"(<b id="1">t</b>)", R"({"b":{"@id":"1","#text":"t"}})"},
    {"TextOnly", "<b> t </b>", R"({"b":"t"})"},
    {"ThreeOfAName", "<r><x>1</x><x>2</x><x>3</x></r>", R"({"r":{"x":["1","2","3"]}})"},
    {"OneOfAName", "<r><x>1</x></r>", R"({"r":{"x":"1"}})"},
    {"LastTextPieceWins", "<p>hello<i>x</i>world</p>", R"({"p":{"#text":"world","i":"x"}})"},
    {"CData", "<a><![CDATA[ <raw>\n & ]]></a>", R"({"a":{"#cdata":" <raw>\n & "}})"},
    {"AttributeTrimmed", R"(<a v="  x  "/>)", R"({"a":{"@v":"x"}})"},
    {"Namespaces", R"(<d:a xmlns:d="urn:x" xmlns="urn:y" xml:lang="de"><d:b>1</d:b></d:a>)",
     R"({"d:a":{"@xmlns:d":"urn:x","@xmlns":"urn:y","@xml:lang":"de","d:b":"1"}})"},
    {"ReferencesResolved", R"(<a t="a&amp;b">x &lt;&#65;&#x42;&gt; &amp; y</a>)",
     R"({"a":{"@t":"a&b","#text":"x <AB> & y"}})"},
    {"LineFeedsRemoved", "<a>one\ntwo</a>", R"({"a":"onetwo"})"},
    {"CommentsAndPis", "<?xml version=\"1.0\"?><!-- c --><a><?pi x?><!-- d -->t</a>", R"({"a":"t"})"},
    {"Utf8", "<a>\xC3\xBC</a>", R"({"a":"\u00fc"})"},
    {"DoctypeWithoutEntities", "<!DOCTYPE a [<!ELEMENT a (#PCDATA)>]><a>t</a>", R"({"a":"t"})"},
    {"OrderOfFirstAppearance", "<a><b/><c/><b/></a>", R"({"a":{"b":[{},{}],"c":{}}})"},
};
// The case name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Examples, Xml2MapExamples, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Xml2Map, NotWellFormedGivesNone) {
  for (const char* xml : {"", "<a>", "<a></b>", "no xml", "<a><b></a>", "<a/><b/>", "<a x='1' x='2'/>",
                          "<a>&undefined;</a>"}) {
    EXPECT_FALSE(convert(xml)) << xml;
  }
}

// The hostile text has 100,000 elements in 700,000 bytes. Other tests here convert more elements
// and more bytes than that, so the depth is what gets it refused.
TEST(Xml2MapHostile, DeepNestingIsRefused) {
  std::string xml;
  for (int i = 0; i < 100000; ++i) xml += "<a>";
  for (int i = 0; i < 100000; ++i) xml += "</a>";
  withinSeconds(5, [&] { EXPECT_FALSE(convert(xml)); });
  // Nesting within the limit converts.
  std::string ok;
  for (int i = 0; i < 200; ++i) ok += "<a>";
  ok += "x";
  for (int i = 0; i < 200; ++i) ok += "</a>";
  EXPECT_TRUE(convert(ok));
}

TEST(Xml2MapHostile, OversizedInputIsRefused) {
  std::string xml = "<a>" + std::string(9 * 1024 * 1024, 'x') + "</a>";
  withinSeconds(5, [&] { EXPECT_FALSE(convert(xml)); });
  morvane::XmlLimits small = morvane::kXml2MapLimits;
  // The limit applies to the whole document, not to its text: the content is exactly 10 bytes, but
  // the tags bring the total to 17.
  small.maxBytes = 10;
  EXPECT_FALSE(Xml2Map("<a>0123456789</a>", small).transform());
}

TEST(Xml2MapHostile, ManyElementsConvertInBoundedTime) {
  std::string xml = "<r>";
  for (int i = 0; i < 100000; ++i) xml += "<x a='1'>t</x>";
  xml += "</r>";
  withinSeconds(10, [&] {
    auto result = convert(xml);
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["r"]["x"].size(), 100000u);
  });
}

TEST(Xml2MapHostile, ManyDistinctNamesConvertInBoundedTime) {
  std::string xml = "<r";
  for (int i = 0; i < 500; ++i) xml += " a" + std::to_string(i) + "='v'";
  xml += ">";
  for (int i = 0; i < 100000; ++i) xml += "<e" + std::to_string(i) + "/>";
  xml += "</r>";
  withinSeconds(10, [&] {
    auto result = convert(xml);
    ASSERT_TRUE(result);
    // 500 attributes and 100,000 children, each under a key of its own. Looking for each new key
    // by walking the earlier ones would take about five billion comparisons, which the time bound
    // is there to catch.
    EXPECT_EQ((*result)["r"].size(), 100500u);
  });
}

TEST(Xml2MapHostile, TagsWithVeryManyAttributesAreRefused) {
  std::string attributes;
  for (int i = 0; i < 100000; ++i) attributes += " a" + std::to_string(i) + "='v'";
  withinSeconds(2, [&] { EXPECT_FALSE(convert("<r><x" + attributes + "/></r>")); });
  // "=" inside quotes, comments, CDATA and the DOCTYPE does not count.
  std::string many(2000, '=');
  auto ok = convert("<!DOCTYPE r SYSTEM '" + many + "' [<!NOTATION n SYSTEM '" + many + "'>]><!-- " + many + " --><r a='" + many +
                    "'><![CDATA[<x " + many + ">]]><?pi " + many + "?></r>");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["r"]["@a"], many);
}

// Each level repeats the one below ten times, so lol9 stands for a billion copies of a
// three-letter word, about 3 GB, and the body refers to it three times.
TEST(Xml2MapHostile, BillionLaughsIsNotExpanded) {
  const char* xml = R"(<?xml version="1.0"?>
<!DOCTYPE lolz [
 <!ENTITY lol "lol">
 <!ENTITY lol1 "&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;">
 <!ENTITY lol2 "&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;">
 <!ENTITY lol3 "&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;">
 <!ENTITY lol4 "&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;">
 <!ENTITY lol5 "&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;">
 <!ENTITY lol6 "&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;">
 <!ENTITY lol7 "&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;">
 <!ENTITY lol8 "&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;">
 <!ENTITY lol9 "&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;">
]>
<lolz a="&lol9;">&lol9;<b>&lol9;</b></lolz>)";
  // A document that declares entities is refused before any is expanded.
  withinSeconds(1, [&] { EXPECT_FALSE(convert(xml)); });
  EXPECT_FALSE(convert("<!DOCTYPE a [<!ENTITY x \"inner\">]><a>1&x;2</a>"));
}

TEST(Xml2MapHostile, ExternalEntitiesAreNotLoaded) {
  TempDir dir;
  auto secretFile = dir.path() / "secret.txt";
  std::ofstream(secretFile) << "TOPSECRET-CONTENT";
  std::string uri = "file://" + secretFile.string();
  std::string xmls[] = {
      "<!DOCTYPE a [<!ENTITY x SYSTEM \"" + uri + "\">]><a>&x;</a>",
      "<!DOCTYPE a [<!ENTITY x SYSTEM \"" + secretFile.string() + "\">]><a><b>&x;</b></a>",
      "<!DOCTYPE a [<!ENTITY % p SYSTEM \"" + uri + "\"> %p;]><a>t</a>",
      "<!DOCTYPE a SYSTEM \"" + uri + "\"><a>t</a>",
      "<a xmlns:xi=\"http://www.w3.org/2001/XInclude\"><xi:include href=\"" + uri + "\" parse=\"text\"/></a>",
      "<!DOCTYPE a [<!ENTITY x SYSTEM \"http://127.0.0.1:9/x\">]><a>&x;</a>",
  };
  // Documents that declare entities are refused; the rest read without them.
  for (int i : {0, 1, 2, 5}) EXPECT_FALSE(convert(xmls[i])) << xmls[i];
  // This document names the file as its external DTD but declares no entity itself, so it
  // converts, and the result shows nothing of the file.
  EXPECT_EQ(convert(xmls[3]), Json::parse(R"({"a":"t"})"));
  for (const auto& xml : xmls) {
    withinSeconds(5, [&] {
      auto result = convert(xml);
      if (result) {
        EXPECT_EQ(result->dump().find("TOPSECRET"), std::string::npos) << xml;
      }
    });
  }
}

}  // namespace
