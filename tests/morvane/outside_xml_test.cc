// The one parse of outside XML and every reader built on it: documents that
// declare entities are refused before anything is expanded; billion-laughs
// and quadratic-blowup documents cost under a second and little memory in
// each reader (Exchange answers, provisioning documents, settings merges and
// imports, check-sync notices, NOTIFY bodies).
#include "morvane/outside_xml.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/config.h"
#include "config/xml_document.h"
#include "contacts/contact_sources.h"
#include "morvane/xml2map.h"
#include "pj/subscription/subscription_body.h"
#include "provisioning/check_sync.h"
#include "provisioning/provisioning_document.h"
#include "provisioning/provisioning_exception.h"
#include "provisioning/settings_merge.h"
#include "xml_bombs.h"

namespace {

using morvane::BlankText;
using morvane::parseOutsideXml;
using xmlbomb::Kind;

// The cast is needed because libxml2 keeps names as unsigned xmlChar. The document must be
// non-null and have a root element, as nothing is checked here.
std::string rootName(const XmlDoc& doc) {
  return reinterpret_cast<const char*>(xmlDocGetRootElement(doc.get())->name);
}

// A DOCTYPE as such is accepted, even one that names an external DTD. An ENTITY declaration is
// what gets a document refused, whether or not the body refers to the entity.
TEST(OutsideXml, ParsesPlainDocumentsAndRefusesEntityDeclarations) {
  struct Row {
    const char* name;
    std::string xml;
    bool parsed;
    std::string error;  // start of the reason when refused (empty: any reason)
  } rows[] = {
      {"plain", "<a><b>t &amp; &#65;</b></a>", true, ""},
      {"declaration and comment", "<?xml version=\"1.0\"?><!-- c --><a/>", true, ""},
      {"DOCTYPE without a subset", "<!DOCTYPE a><a/>", true, ""},
      {"DOCTYPE with element declarations", "<!DOCTYPE a [<!ELEMENT a (#PCDATA)>]><a>t</a>", true, ""},
      {"external DTD, not loaded", "<!DOCTYPE a SYSTEM \"http://127.0.0.1:9/a.dtd\"><a/>", true, ""},
      {"general entity", "<!DOCTYPE a [<!ENTITY x \"inner\">]><a>1&x;2</a>", false,
       std::string(morvane::kEntitiesRefused)},
      {"entity never referred to", "<!DOCTYPE a [<!ENTITY x \"inner\">]><a/>", false,
       std::string(morvane::kEntitiesRefused)},
      {"parameter entity", "<!DOCTYPE a [<!ENTITY % p \"<!ELEMENT a ANY>\"> %p;]><a/>", false,
       std::string(morvane::kEntitiesRefused)},
      {"external entity", "<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>", false,
       std::string(morvane::kEntitiesRefused)},
      {"unparsed entity", "<!DOCTYPE a [<!NOTATION n SYSTEM \"n\"><!ENTITY x SYSTEM \"x\" NDATA n>]><a/>", false,
       std::string(morvane::kEntitiesRefused)},
      // The parser's own message, whatever its wording.
      {"undeclared entity", "<a>&x;</a>", false, ""},
      {"not well-formed", "<a><b></a>", false, ""},
      {"empty", "", false, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string error;
    XmlDoc doc = parseOutsideXml(r.xml, BlankText::keep, &error);
    EXPECT_EQ(doc != nullptr, r.parsed) << error;
    if (r.parsed) {
      EXPECT_EQ(rootName(doc), "a");
    } else {
      // Needed besides the prefix check: a row with an empty expected reason passes starts_with
      // even when no reason was given, so this line is what demands one there.
      EXPECT_FALSE(error.empty());
      EXPECT_TRUE(error.starts_with(r.error)) << error;
    }
  }
}

// The root's first child tells the two modes apart: with keep it is the text node holding the
// single space, with drop that node is gone and the element b comes first.
TEST(OutsideXml, BlankTextKeptOrDropped) {
  XmlDoc kept = parseOutsideXml("<a> <b/> </a>", BlankText::keep);
  XmlDoc dropped = parseOutsideXml("<a> <b/> </a>", BlankText::drop);
  ASSERT_TRUE(kept && dropped);
  EXPECT_EQ(xmlDocGetRootElement(kept.get())->children->type, XML_TEXT_NODE);
  EXPECT_EQ(xmlDocGetRootElement(dropped.get())->children->type, XML_ELEMENT_NODE);
}

// Each reader with the bomb where it reads: refused, quickly, with little memory.
struct Reader {
  const char* name;
  // Must be the name of the root element in body, prefix included (s:Envelope), because the
  // DOCTYPE put before the body names it.
  std::string root;
  std::string body;  // "{bomb}" where the references go
  // True when the reader got nothing out of the text. The sign differs by reader: a null document,
  // a missing map, an exception or a display name left empty.
  std::function<bool(const std::string&)> refuses;
};

std::vector<Reader> readers() {
  const std::string settings = "<config><identity><displayName>{bomb}</displayName></identity></config>";
  const std::string dialog =
      "<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"1\" state=\"full\" entity=\"sip:70@pbx\">"
      "<dialog id=\"d1\"><state>{bomb}</state></dialog></dialog-info>";
  const std::string exchange =
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:t=\"http://schemas.microsoft.com/exchange/services/2006/types\"><s:Body><t:Contact>"
      "<t:ItemId Id=\"id-0\" ChangeKey=\"ck\"/><t:DisplayName>{bomb}</t:DisplayName></t:Contact></s:Body></s:Envelope>";
  const std::string notice =
      "<notifySync><checkSync><dataAvailable>true</dataAvailable>"
      "<url>https://provisioning.tovrproxy.net/{bomb}</url></checkSync></notifySync>";
  return {
      {"parse, blanks kept", "a", "<a>{bomb}</a>",
       [](const std::string& xml) { return !parseOutsideXml(xml, BlankText::keep); }},
      {"settings document parse", "config", settings, [](const std::string& xml) { return !parseXmlDocument(xml); }},
      {"XML to map", "a", "<a x=\"{bomb}\">{bomb}</a>",
       [](const std::string& xml) { return !morvane::Xml2Map(xml).transform(); }},
      {"NOTIFY body", "dialog-info", dialog,
       [](const std::string& xml) {
         // createFrom gets the content type along with the text. Without the header, a missing xml
         // could come from an unannounced body type instead of from a refused parse.
         pj::HeaderMap headers;
         headers.values(pj::hdr::contentType).push_back("application/dialog-info+xml");
         return !pj::SubscriptionBody::createFrom(xml, headers).xml;
       }},
      {"provisioning document", "config", settings,
       [](const std::string& xml) {
         // A refusal may show as a result without a map or as a ProvisioningDocumentError, and
         // both count. An exception of another type would leave the lambda and fail the test.
         try {
           return !provisioning::readDocument(provisioning::ProvisioningFormat::xml, xml).map;
         } catch (const provisioning::ProvisioningDocumentError&) {
           return true;
         }
       }},
      {"settings merge", "config", settings,
       [](const std::string& xml) { return applyXml(Config(), xml).identity.displayName.empty(); }},
      {"settings import", "config", settings, [](const std::string& xml) { return !isSettingsXml(xml); }},
      {"check-sync notice", "notifySync", notice,
       [](const std::string& xml) {
         // The policy names the same host as the notice's URL, so a differing host cannot be why
         // the decision is nothing. Both calls must turn the text down; a plain notice that parses
         // already makes the expression false.
         const provisioning::CheckSyncPolicy policy{"provisioning.tovrproxy.net", std::nullopt};
         return !provisioning::parseCheckSyncNotice(xml) &&
                provisioning::decideCheckSync(xml, false, policy).action == provisioning::CheckSyncAction::nothing;
       }},
      {"Exchange answer", "s:Envelope", exchange,
       [](const std::string& xml) {
         // Should contacts come back, reading a field of each puts that work inside the measured
         // bounds too. The verdict rests on the list alone: a refused answer gives no contacts.
         auto contacts = contacts::EwsContact::listFromXml(xml, "https://ews.example/EWS/Exchange.asmx", "Basic x");
         for (const auto& c : contacts) (void)c.getElement("DisplayName");
         return contacts.empty();
       }},
  };
}

TEST(OutsideXml, EveryReaderRefusesXmlBombs) {
  for (const auto& reader : readers()) {
    // The same document without the DOCTYPE reads: the reader is reached.
    std::string plain = reader.body;
    // A body can hold the placeholder twice: the map reader's has it in an attribute and in the
    // text. Searching from the start again still ends, because the inserted x holds no
    // placeholder.
    for (auto at = plain.find("{bomb}"); at != std::string::npos; at = plain.find("{bomb}")) plain.replace(at, 6, "x");
    EXPECT_FALSE(reader.refuses(plain)) << reader.name << " refuses a plain document";
    for (Kind kind : {Kind::billionLaughs, Kind::quadraticBlowup}) {
      SCOPED_TRACE(std::string(reader.name) + ", " + xmlbomb::nameOf(kind));
      const std::string xml = xmlbomb::document(kind, reader.root, reader.body);
      xmlbomb::withinBombBounds([&] { EXPECT_TRUE(reader.refuses(xml)); });
    }
  }
}

}  // namespace

namespace {

using morvane::XmlLimits;

// `count` attributes " a0=\"\" a1=\"\" ...".
std::string attributes(std::size_t count, const std::string& prefix = "a") {
  // attributes(2) gives a0 and a1, each after a space, so the result can follow a tag name
  // directly. The running number keeps names distinct, since a repeated one would make the tag not
  // well-formed. A prefix such as xmlns:q0_ turns the same loop into namespace declarations.
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += " " + prefix + std::to_string(i) + "=\"\"";
  return text;
}

std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Each limit at its bound and one beyond, counted before the parse; what
// holds no elements or attributes does not count.
TEST(OutsideXml, LimitsAreCountedBeforeTheParse) {
  // The limits are small enough to count by hand, and a refused row passes one while staying
  // within the others. The row with closed levels has the elements a, b, c, b, c: five in all, yet
  // at most three open at once.
  XmlLimits limits;
  // Covers the whole text, tags included: 3 bytes of opening tag, 393 of content and 4 of closing
  // tag make 400, and one more x gives the 401 in the refusal.
  limits.maxBytes = 400;
  limits.maxDepth = 3;
  limits.maxElements = 5;
  limits.maxAttributes = 6;
  limits.maxAttributesPerElement = 3;
  // Counts declarations still open, not those seen so far: p ends with its element b, so q on the
  // next sibling makes two again. With q nested inside b, it is the third and is refused.
  limits.maxNamespacesInScope = 2;
  struct Row {
    const char* name;
    std::string xml;
    const char* refusal;  // nullptr: parsed
  } rows[] = {
      {"bytes at the bound", "<a>" + std::string(393, 'x') + "</a>", nullptr},
      {"one byte more", "<a>" + std::string(394, 'x') + "</a>", "401 bytes, more than 400"},
      {"elements at the bound", "<a><b/><b/><b/><b/></a>", nullptr},
      {"one element more", "<a><b/><b/><b/><b/><b/></a>", "more than 5 elements"},
      {"depth at the bound", "<a><b><c/></b></a>", nullptr},
      {"one level more", "<a><b><c><d/></c></b></a>", "nested more than 3 levels deep"},
      {"closed levels do not add up", "<a><b><c/></b><b><c/></b></a>", nullptr},
      {"attributes on a tag at the bound", "<a" + attributes(3) + "/>", nullptr},
      {"one attribute more on a tag", "<a" + attributes(4) + "/>", "more than 3 attributes on one element"},
      {"attributes in the document at the bound", "<a" + attributes(3) + "><b" + attributes(3) + "/></a>", nullptr},
      {"one attribute more in the document", "<a" + attributes(3) + "><b" + attributes(3) + "/><c x='1'/></a>",
       "more than 6 attributes"},
      {"namespaces in scope at the bound", "<a xmlns='urn:a'><p:b xmlns:p='urn:p'/><c xmlns:q='urn:q'/></a>",
       nullptr},
      {"one namespace more in scope", "<a xmlns='urn:a'><b xmlns:p='urn:p'><p:c xmlns:q='urn:q'/></b></a>",
       "more than 2 namespace declarations in scope"},
      {"quoted, commented and other text does not count",
       "<?xml version='1.0'?><!DOCTYPE a SYSTEM '<b x=1>'><!-- <b/><b/><b/><b/><b/> --><a x='> y=\"=\" >'>"
       "<![CDATA[<b/><b/><b/><b/><b/>]]><?pi <b/><b/><b/><b/><b/> ?></a>",
       nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string error;
    XmlDoc doc = parseOutsideXml(r.xml, BlankText::keep, &error, limits);
    EXPECT_EQ(doc != nullptr, r.refusal == nullptr) << error;
    // Asks the counting function on its own, without the parser. It gives the bare reason, to
    // which parseOutsideXml adds the kLimitRefused prefix, or no value for a row that parses.
    EXPECT_EQ(morvane::xmlLimitRefusal(r.xml, limits).value_or(""), r.refusal ? r.refusal : "");
    if (r.refusal) {
      EXPECT_EQ(error, std::string(morvane::kLimitRefused) + r.refusal);
    }
  }
}

// Defaults declared for attributes are added to every tag of their element
// where no count before the parse sees them: such documents are refused.
TEST(OutsideXml, AttributeDeclarationsAreRefused) {
  // The first document declares a default value; the second declares none and sets the attribute
  // itself. Both must be refused, so the declaration alone is enough.
  for (const std::string& xml : {std::string("<!DOCTYPE a [<!ATTLIST a b CDATA 'v'>]><a/>"),
                                std::string("<!DOCTYPE a [<!ATTLIST a b (x|y) #IMPLIED>]><a b='x'/>")}) {
    std::string error;
    EXPECT_FALSE(parseOutsideXml(xml, BlankText::keep, &error)) << xml;
    EXPECT_EQ(error, morvane::kAttributeDeclarationsRefused);
  }
}

// Shapes that cost libxml2 more than their size, each where every reader
// of outside XML reads: refused within a second.
struct CostlyShape {
  const char* name;
  std::string doctype;  // for the reader's root, "{root}" replaced
  std::string markup;   // in place of the reader's "{bomb}"
};

// The shape with declared defaults multiplies inside the parser: 500 defaults on 100,000 tags
// would make 50 million attributes out of one short declaration. The nested shape has 50,000
// distinct prefixes in scope at its innermost level.
std::vector<CostlyShape> costlyShapes() {
  std::string declared = "<!DOCTYPE {root} [<!ATTLIST e";
  for (int i = 0; i < 500; ++i) declared += " d" + std::to_string(i) + " CDATA 'v'";
  declared += ">]>";
  std::string nested;
  for (int level = 0; level < 100; ++level) nested += "<n" + attributes(500, "xmlns:q" + std::to_string(level) + "_") + ">";
  // Position 2 is just behind the bracket and the n of the first tag, so p is declared on the
  // outermost element. Each p:x then uses a prefix declared outside the 99 inner levels.
  nested.insert(2, " xmlns:p='urn:p'");
  nested += repeated("<p:x/>", 100000) + repeated("</n>", 100);
  return {
      // Two minutes in an Exchange answer before.
      {"100,000 attributes on one tag", "", "<x" + attributes(100000) + "/>"},
      {"500 declared defaults on 100,000 tags", declared, repeated("<e/>", 100000)},
      {"100 levels of 500 namespaces around 100,000 prefixed tags", "", nested},
  };
}

TEST(OutsideXml, EveryReaderRefusesCostlyShapesQuickly) {
  for (const auto& reader : readers()) {
    for (const auto& shape : costlyShapes()) {
      SCOPED_TRACE(std::string(reader.name) + ", " + shape.name);
      std::string doctype = shape.doctype;
      if (auto at = doctype.find("{root}"); at != std::string::npos) doctype.replace(at, 6, reader.root);
      std::string body = reader.body;
      // The search goes on behind the inserted markup, so that this large text is not scanned
      // again for the next placeholder.
      for (auto at = body.find("{bomb}"); at != std::string::npos; at = body.find("{bomb}", at + shape.markup.size())) {
        body.replace(at, 6, shape.markup);
      }
      const std::string xml = doctype + body;
      xmlbomb::withinBombBounds([&] { EXPECT_TRUE(reader.refuses(xml)); });
    }
  }
}

}  // namespace
