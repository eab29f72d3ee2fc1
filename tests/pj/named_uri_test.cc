/*
 * Checks how NamedUri reads a display name, a URI and trailing parameters from text, prints them
 * and reads them back. A table of texts drives the main test, and the others cover failing input,
 * lists, the values shown to users, JSON and comparison. LogCapture takes over the record sink of
 * the running thread, so parsing has to happen on that thread, while the capture is alive, to be
 * counted.
 */
#include "pj/types/named_uri.h"

#include <gtest/gtest.h>

#include <vector>

#include "logging/logger.h"

using pj::NamedUri;

namespace {

using Opt = std::optional<std::string>;

// Collects the log records of this thread for the duration of a test.
class LogCapture {
 public:
  LogCapture() {
    logging::setWorkerRecordSink([this](const logging::LogRecord& r) { records.push_back(r); });
  }
  // The sink lambda points to this object, so it has to go before the records do; a later log call
  // would write into a destroyed vector.
  ~LogCapture() { logging::setWorkerRecordSink({}); }
  // rfind with position 0 can match only at the start, so a short prefix counts longer messages
  // too.
  int count(logging::Level level, const std::string& prefix) const {
    int n = 0;
    for (const auto& r : records) {
      if (r.level == level && r.message.rfind(prefix, 0) == 0) ++n;
    }
    return n;
  }
  std::vector<logging::LogRecord> records;
};

struct Case {
  const char* text;
  Opt displayName;
  const char* uri;  // toString of uri or genericUri
  bool generic;
  const char* params;
  const char* printed;
};

class NamedUriParse : public ::testing::TestWithParam<Case> {};

TEST_P(NamedUriParse, ReadsAndPrints) {
  const auto& c = GetParam();
  auto value = NamedUri::parse1(c.text);
  ASSERT_TRUE(value) << c.text;
  EXPECT_EQ(value->displayName, c.displayName);
  EXPECT_EQ(value->genericUri.has_value(), c.generic);
  EXPECT_EQ(value->uri.has_value(), !c.generic);
  EXPECT_EQ(value->uri ? value->uri->toString() : value->genericUri->toString(), c.uri);
  EXPECT_EQ(pj::SipUri::writeParams(value->params), c.params);
  EXPECT_EQ(value->toString(), c.printed);
  // Printing and reading again gives the same value.
  auto again = NamedUri::parse1(value->toString());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *value);
}

// Without brackets a parameter belongs to the URI: sip:bob@pbx;tag=x leaves params empty. With
// them, what follows > goes into params, and printing needs the brackets again to keep the two
// apart. An unclosed quote takes the name up to the <, so it keeps its trailing blank, and a name
// of blanks counts as none. A scheme in capitals lands in genericUri, though it prints in small
// letters.
const Case kCases[] = {
    {"\"Bob\" <sip:bob@pbx>;tag=1", "Bob", "sip:bob@pbx", false, "tag=1", "\"Bob\" <sip:bob@pbx>;tag=1"},
    {R"("Bob \"B\" \\ X" <sip:bob@pbx>)", R"(Bob "B" \ X)", "sip:bob@pbx", false, "",
     R"("Bob \"B\" \\ X" <sip:bob@pbx>)"},
    {"\"Bob <sip:bob@pbx>", "Bob ", "sip:bob@pbx", false, "", "\"Bob \" <sip:bob@pbx>"},
    {"Bob <sip:bob@pbx>", "Bob", "sip:bob@pbx", false, "", "\"Bob\" <sip:bob@pbx>"},
    {"Bob sip:bob@pbx", "Bob", "sip:bob@pbx", false, "", "\"Bob\" <sip:bob@pbx>"},
    {"Bob%20Smith <sip:bob@pbx>", "Bob Smith", "sip:bob@pbx", false, "", "\"Bob Smith\" <sip:bob@pbx>"},
    {"<bob@pbx>", {}, "sip:bob@pbx", false, "", "sip:bob@pbx"},
    {"sip:bob@pbx;tag=x", {}, "sip:bob@pbx;tag=x", false, "", "sip:bob@pbx;tag=x"},
    {"<sip:bob@pbx;transport=tcp>;tag=x", {}, "sip:bob@pbx;transport=tcp", false, "tag=x",
     "<sip:bob@pbx;transport=tcp>;tag=x"},
    {"<SIP:bob@pbx>", {}, "sip:bob@pbx", true, "", "sip:bob@pbx"},
    {"\"   \" <sip:bob@pbx>", {}, "sip:bob@pbx", false, "", "sip:bob@pbx"},
    {"<tel:123>", {}, "tel:123", false, "", "tel:123"},
    {"  <mailto:a@b.c>  ", {}, "mailto:a@b.c", true, "", "mailto:a@b.c"},
    {"<sip:a@b>;tag=1;lr", {}, "sip:a@b", false, "tag=1;lr", "<sip:a@b>;tag=1;lr"},
};
INSTANTIATE_TEST_SUITE_P(Examples, NamedUriParse, ::testing::ValuesIn(kCases));

TEST(NamedUri, TextWithoutSchemeGivesNoneAndLogs) {
  LogCapture log;
  EXPECT_FALSE(NamedUri::parse1("just some words"));
  EXPECT_EQ(log.count(logging::Level::SEVERE, "couldn't parse named-uri: just some words"), 1);
  // The second argument true silences the record, and empty text is refused without one, so the
  // total stays at 1 through both calls.
  EXPECT_FALSE(NamedUri::parse1("just some words", true));
  EXPECT_EQ(log.count(logging::Level::SEVERE, "couldn't parse named-uri"), 1);
  EXPECT_FALSE(NamedUri::parse1(""));
  EXPECT_EQ(log.count(logging::Level::SEVERE, "couldn't parse named-uri"), 1);
}

TEST(NamedUri, MissingSchemeInBracketsWarns) {
  LogCapture log;
  auto value = NamedUri::parse1("<bob@pbx>");
  ASSERT_TRUE(value);
  EXPECT_EQ(log.count(logging::Level::WARNING, "missing scheme while analyzing NamedUri, assuming 'sip:' for: bob@pbx"),
            1);
}

// A bad escape throws instead of giving no value, in an unquoted display name as well as in the
// user part, so callers have two kinds of failure to handle.
TEST(NamedUri, PercentErrorsReachTheCaller) {
  EXPECT_THROW(NamedUri::parse1("Bob%zz <sip:bob@pbx>"), pj::UriDecodeError);
  EXPECT_THROW(NamedUri::parse1("<sip:b%o@pbx>"), pj::UriDecodeError);
}

TEST(NamedUri, ParseStringSplitsOutsideQuotesAndBrackets) {
  LogCapture log;
  // Four pieces come out: the commas in Doe, John and in x=1,2 stand inside quotes or brackets and
  // do not split. The third piece has no scheme and is dropped, which leaves three values.
  auto values = NamedUri::parseString("\"Doe, John\" <sip:a@pbx>;tag=1, <sip:b@pbx;x=1,2>, nothing here, sip:c@pbx");
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0].displayName, "Doe, John");
  EXPECT_EQ(values[0].toString(), "\"Doe, John\" <sip:a@pbx>;tag=1");
  EXPECT_EQ(values[1].uri->toString(), "sip:b@pbx;x=1%2c2");
  EXPECT_EQ(values[2].uri->toString(), "sip:c@pbx");
  // The failed piece is logged twice.
  EXPECT_EQ(log.count(logging::Level::SEVERE, "couldn't parse named-uri: nothing here"), 1);
  EXPECT_EQ(log.count(logging::Level::SEVERE, "unable to parse NamedUri from this: nothing here"), 1);

  auto list = NamedUri::parseList({"<sip:a@x>, <sip:b@x>", "sip:c@x"});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2].toString(), "sip:c@x");
}

// Without a display name puiName falls back to the user, then the host, and puiNameAndNr lists
// equal texts once. Presentation is refused for the name Anonymous, for that word as the user, and
// for the host anonymous.invalid.
TEST(NamedUri, DisplayAccessors) {
  struct Case {
    const char* text;
    const char* puiName;
    const char* simplePuiNr;
    std::vector<std::string> nameAndNr;
    bool presentationAllowed;
  } cases[] = {
      {"\"Bob\" <sip:123@pbx>", "Bob", "123", {"Bob", "123"}, true},
      {"<tel:123>", "123", "123", {"123"}, true},
      {"<sip:pbx>", "pbx", "pbx", {"pbx"}, true},
      {"\"Anonymous\" <sip:1@pbx>", "Anonymous", "1", {"Anonymous", "1"}, false},
      {"<sip:ANONYMOUS@pbx>", "ANONYMOUS", "ANONYMOUS", {"ANONYMOUS"}, false},
      {"<sip:1@anonymous.invalid>", "1", "1", {"1"}, false},
      {"<mailto:a@b.c>", "mailto:a@b.c", "mailto:a@b.c", {"mailto:a@b.c"}, true},
  };
  for (const auto& c : cases) {
    auto value = NamedUri::parse1(c.text);
    ASSERT_TRUE(value) << c.text;
    EXPECT_EQ(value->puiName(), c.puiName) << c.text;
    EXPECT_EQ(value->simplePuiNr(), c.simplePuiNr) << c.text;
    EXPECT_EQ(value->puiNameAndNr(), c.nameAndNr) << c.text;
    EXPECT_EQ(value->presentationAllowed(), c.presentationAllowed) << c.text;
  }
}

TEST(NamedUri, DisplayNameCannotInjectHeaderLines) {
  NamedUri value = NamedUri::fromSipUri(pj::SipUri("sip:bob@pbx"));
  value.displayName = "Bob\r\nX-Evil: 1\x01\"";
  std::string text = value.toString();
  // The carriage return, the line feed and the byte 1 each become one blank, and the quote gets a
  // backslash. A raw line break would end the header line and turn the rest into a header of its
  // own.
  EXPECT_EQ(text, "\"Bob  X-Evil: 1 \\\"\" <sip:bob@pbx>");
  // The cast keeps bytes from 0x80 up from counting as negative where char is signed.
  for (char c : text) EXPECT_GE(static_cast<unsigned char>(c), 0x20);
}

TEST(NamedUri, JsonCloneAndEquality) {
  auto value = NamedUri::parse1("sip:bob@pbx;tag=x");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->toJson(), Json({{"uriString", "<sip:bob@pbx;tag=x>"}}));
  EXPECT_EQ(NamedUri::fromJson(value->toJson()), *value);
  EXPECT_THROW(NamedUri::fromJson(Json({{"uriString", "no uri"}})), std::invalid_argument);
  EXPECT_THROW(NamedUri::fromJson(Json::object()), std::invalid_argument);

  auto named = NamedUri::parse1("\"Bob\" <sip:bob@pbx>");
  NamedUri copy = named->clone();
  EXPECT_EQ(copy, *named);
  // The clone may share neither host nor name with its source, so these changes must not show in
  // the source's text.
  copy.uri->host = "other";
  copy.displayName = "Alice";
  EXPECT_EQ(named->toString(), "\"Bob\" <sip:bob@pbx>");
  EXPECT_NE(copy, *named);
  // A display name makes a difference.
  EXPECT_NE(*NamedUri::parse1("<sip:bob@pbx>"), *named);
  EXPECT_EQ(std::hash<NamedUri>{}(*named), std::hash<NamedUri>{}(named->clone()));
}

TEST(NamedUri, ConstructorsForTargets) {
  helper::IdentityParams id;
  id.domain = "pbx";
  id.secure = false;
  // Typed text without a scheme is completed from the identity: the leading 0 becomes +49, the
  // domain becomes the host, and secure being false gives transport TCP.
  NamedUri typed("0531 123456", &id);
  EXPECT_EQ(typed.toString(), "sip:+49531123456@pbx;transport=TCP");
  EXPECT_FALSE(typed.displayName);
  EXPECT_TRUE(typed.params.empty());
}

TEST(NamedUri, SchemeStart) {
  EXPECT_EQ(NamedUri::getSchemeStart(""), -1);
  EXPECT_EQ(NamedUri::getSchemeStart("sip:a"), 0);
  EXPECT_EQ(NamedUri::getSchemeStart("Bob sip:a"), 4);
  EXPECT_EQ(NamedUri::getSchemeStart("Bob <sip:a"), 5);
  EXPECT_EQ(NamedUri::getSchemeStart("words only"), -1);
  EXPECT_EQ(NamedUri::getSchemeStart("\"Bob\" sip:a"), -1);
  // The escaped quote at index 3 does not close the name; the one at index 5 does.
  EXPECT_EQ(NamedUri::findEndOfQuotedName(R"("a\"b" x)"), 5);
  EXPECT_EQ(NamedUri::findEndOfQuotedName(R"("open)"), -1);
}

}  // namespace
