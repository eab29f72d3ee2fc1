/*
 * Checks SipUri, which splits a SIP or tel URI into its parts, prints it, completes typed input
 * and normalizes phone numbers. The parse table compares each part and then the printed text,
 * which has to read back to itself. Parts are decoded while reading and escaped again while
 * printing, so most of the edge cases concern where a separator belongs and which characters need
 * escaping. Typed input takes host, port, transport and country from an identity.
 */
#include "pj/types/sip_uri.h"

#include <gtest/gtest.h>

#include <string>

using pj::Scheme;
using pj::SipUri;

namespace {

using Opt = std::optional<std::string>;

// The parameter columns hold the output of writeParams and printed holds that of toString. The two
// escape differently: a header value x%26y reads as x&y in its column but is printed as x%26y.
struct ParseCase {
  const char* text;
  Scheme scheme;
  Opt user;
  Opt password;
  Opt host;
  std::optional<int64_t> port;
  const char* userParams;  // printed with writeParams
  const char* uriParams;
  const char* headers;
  const char* printed;  // expected toString()
};

std::string params(const pj::ParamMap& map, const char* delimiter = ";") { return SipUri::writeParams(map, delimiter); }

class SipUriParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SipUriParse, ReadsPartsAndPrintsBack) {
  const auto& c = GetParam();
  SipUri uri(c.text);
  EXPECT_EQ(uri.scheme, c.scheme);
  EXPECT_EQ(uri.user, c.user);
  EXPECT_EQ(uri.password, c.password);
  EXPECT_EQ(uri.host, c.host);
  EXPECT_EQ(uri.port, c.port);
  EXPECT_EQ(params(uri.userParams), c.userParams);
  EXPECT_EQ(params(uri.uriParams), c.uriParams);
  EXPECT_EQ(params(uri.headers, "&"), c.headers);
  EXPECT_EQ(uri.toString(), c.printed);
  // The printed form reads back to the same text.
  EXPECT_EQ(SipUri(uri.toString()).toString(), c.printed);
}

// Parameters before the @ go into userParams, those behind the host into uriParams, and what
// follows the ? into headers. The last colon before the @ starts the password, so a:b:c gives user
// a:b and password c. Port 5060 is kept but not printed, and a port that is no number is dropped.
// An unknown scheme such as sipx: is read as a user with a password. Of two equal parameters the
// later value wins, and a piece with two equals signs becomes one name.
const ParseCase kParseCases[] = {
    {"sip:123;phone-context=abc@pbx:5061;user=phone?Subject=hi", Scheme::sip, "123", {}, "pbx", 5061,
     "phone-context=abc", "user=phone", "Subject=hi", "sip:123;phone-context=abc@pbx:5061;user=phone?Subject=hi"},
    {"sip:host.example;transport=tcp", Scheme::sip, {}, {}, "host.example", {}, "", "transport=tcp", "",
     "sip:host.example;transport=tcp"},
    {"SIPS:alice@h", Scheme::sips, "alice", {}, "h", {}, "", "", "", "sips:alice@h"},
    {"tel:+123;phone-context=x", Scheme::tel, "+123", {}, {}, {}, "phone-context=x", "", "", "tel:+123;phone-context=x"},
    {"sip:alice:pw@h", Scheme::sip, "alice", "pw", "h", {}, "", "", "", "sip:alice:pw@h"},
    {"sip:a:b:c@h", Scheme::sip, "a:b", "c", "h", {}, "", "", "", "sip:a%3ab:c@h"},
    {"sip:bob@[2001:db8::1]:5070", Scheme::sip, "bob", {}, "[2001:db8::1]", 5070, "", "", "",
     "sip:bob@[2001:db8::1]:5070"},
    {"sip:bob@[2001:db8::1]", Scheme::sip, "bob", {}, "[2001:db8::1]", {}, "", "", "", "sip:bob@[2001:db8::1]"},
    {"sip:bob@h:5060", Scheme::sip, "bob", {}, "h", 5060, "", "", "", "sip:bob@h"},
    {"sip:bob@h:abc", Scheme::sip, "bob", {}, "h", {}, "", "", "", "sip:bob@h"},
    {"sip:a@b@c", Scheme::sip, "a", {}, "b", {}, "", "", "", "sip:a@b"},
    {"alice@h", Scheme::sip, "alice", {}, "h", {}, "", "", "", "sip:alice@h"},
    {"sipx:1@h", Scheme::sip, "sipx", "1", "h", {}, "", "", "", "sip:sipx:1@h"},
    {"sip:a%20b%23@h", Scheme::sip, "a b#", {}, "h", {}, "", "", "", "sip:a%20b%23@h"},
    {"sip:%C3%BC@h", Scheme::sip, "\xC3\xBC", {}, "h", {}, "", "", "", "sip:%c3%bc@h"},
    {"sip:h;lr;x=", Scheme::sip, {}, {}, "h", {}, "", "lr;x=", "", "sip:h;lr;x="},
    {"sip:h;a=1;a=2;b", Scheme::sip, {}, {}, "h", {}, "", "a=2;b", "", "sip:h;a=2;b"},
    {"sip:h?A=1&B=x%26y", Scheme::sip, {}, {}, "h", {}, "", "", "A=1&B=x&y", "sip:h?A=1&B=x%26y"},
    {"sip:h?", Scheme::sip, {}, {}, "h", {}, "", "", "", "sip:h"},
    {"sip:h?a=1?b=2", Scheme::sip, {}, {}, "h", {}, "", "", "a=1", "sip:h?a=1"},
    {"sip:h; a=b=c", Scheme::sip, {}, {}, "h", {}, "", "a%3db%3dc", "", "sip:h;a%3db%3dc"},
    {"", Scheme::sip, {}, {}, "", {}, "", "", "", "sip:"},
};
INSTANTIATE_TEST_SUITE_P(Examples, SipUriParse, ::testing::ValuesIn(kParseCases));

TEST(SipUri, PercentDecodingErrorsReachTheCaller) {
  // The texts fail for different reasons: an escape that is cut off, one that is not hexadecimal,
  // raw bytes outside ASCII, and escapes that decode to broken UTF-8. User, password, parameter
  // values and header names are covered.
  for (const char* text : {"sip:a%2@h", "sip:a%zz@h", "sip:\xC3\xBC@h", "sip:h;x=%ff", "sip:h?%c3=1", "sip:a:%@h"}) {
    EXPECT_THROW(SipUri{text}, pj::UriDecodeError) << text;
  }
  // The host is not decoded and never fails.
  EXPECT_EQ(SipUri("sip:bob@h%zz").host, "h%zz");
}

TEST(SipUri, HeaderValuesWithSeparatorsSurviveARoundTrip) {
  SipUri uri("sip:bob@h");
  uri.headers.set("Subject", "a&b=c?d");
  uri.headers.set("X&Y", std::nullopt);
  std::string text = uri.toString();
  // Unescaped, the & would start another header and the ? would cut off the rest of the value. A
  // header without a value is printed as its bare name, with no equals sign.
  EXPECT_EQ(text, "sip:bob@h?Subject=a%26b%3dc%3fd&X%26Y");
  SipUri back(text);
  ASSERT_EQ(back.headers.size(), 2u);
  EXPECT_EQ(*back.headers.find("Subject"), "a&b=c?d");
  EXPECT_TRUE(back.headers.contains("X&Y"));
}

TEST(SipUri, ControlCharactersNeverLeaveInTheHost) {
  // A line break in the host would end the request or header line it is printed into and let the
  // remaining text pass as a header.
  auto uri = SipUri::fromUserInput("bob@h\r\nX-Evil: 1", nullptr);
  std::string text = uri.toString();
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(SipUri, UserAtHostAndNames) {
  // userAtHost leaves out password, port and parameters and keeps the user escaped, while puiName
  // gives it decoded. Without a user, puiName falls back to the host.
  struct Case {
    const char* text;
    const char* userAtHost;
    const char* puiName;
  } cases[] = {
      {"sip:h", "h", "h"},
      {"tel:123", "123", "123"},
      {"sip:bob@h:5070;transport=tls", "bob@h", "bob"},
      {"sip:a%20b@h", "a%20b@h", "a b"},
      {"sip:a;x=1:pw@h:1;y?z=2", "a@h", "a"},
  };
  for (const auto& c : cases) {
    SipUri uri(c.text);
    EXPECT_EQ(uri.userAtHost(), c.userAtHost) << c.text;
    EXPECT_EQ(uri.puiName(), c.puiName) << c.text;
  }
  SipUri empty;
  EXPECT_EQ(empty.userAtHost(), "");
  // With neither user nor host, the printed form is all that remains to show.
  EXPECT_EQ(empty.puiName(), "sip:");
}

TEST(SipUri, ToLogHidesTheUser) {
  SipUri a("sip:123@h");
  SipUri b("sip:123@h");
  SipUri c("sip:124@h");
  // The log shows the first character of the user and hides the others. Equal URIs give equal
  // texts, so entries about one peer can still be matched, and another user gives another text.
  EXPECT_EQ(a.toLog().substr(0, 3), "1*(");
  EXPECT_EQ(a.toLog(), b.toLog());
  EXPECT_NE(a.toLog(), c.toLog());
  EXPECT_EQ(SipUri("sip:x@h").toLog().substr(0, 3), "x*(");
  EXPECT_EQ(a.toLog().find("23"), std::string::npos);
}

TEST(SipUri, JsonForm) {
  SipUri uri("sip:bob@h;transport=tcp");
  EXPECT_EQ(uri.toJson(), Json({{"uriString", "sip:bob@h;transport=tcp"}}));
  auto back = SipUri::fromJson(uri.toJson());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->toString(), uri.toString());
  // Bad JSON gives an empty result here, whereas NamedUri::fromJson throws for it.
  EXPECT_FALSE(SipUri::fromJson(Json::object()));
  EXPECT_FALSE(SipUri::fromJson(Json({{"uriString", 5}})));
}

helper::IdentityParams identity(const char* country, int port = 5060, bool secure = false) {
  helper::IdentityParams id;
  id.countryCode = country;
  id.domain = "pbx";
  id.port = port;
  id.secure = secure;
  return id;
}

TEST(SipUri, FromUserInput) {
  auto de = identity("DE");
  auto de5070 = identity("DE", 5070);
  auto secure = identity("DE", 5060, true);
  // A number or a plain name becomes the user at the identity's domain, and the port is printed
  // only when it is not 5060. The secure flag chooses between TLS and TCP. A text with its own
  // scheme keeps its host and transport, and without an identity nothing is added.
  struct Case {
    const char* input;
    const helper::IdentityParams* identity;
    const char* printed;
  } cases[] = {
      {"0531 123456", &de, "sip:+49531123456@pbx;transport=TCP"},
      {"0531 123456", &de5070, "sip:+49531123456@pbx:5070;transport=TCP"},
      {"0531 123456", &secure, "sip:+49531123456@pbx;transport=TLS"},
      {"123", &de, "sip:123@pbx;transport=TCP"},
      {"alice", &de, "sip:alice@pbx;transport=TCP"},
      {"alice.smith", &de, "sip:alice.smith;transport=TCP"},
      {"sip:x@y;transport=udp", &de, "sip:x@y;transport=udp"},
      {"sip:x@y", nullptr, "sip:x@y"},
      {"123", nullptr, "sip:123"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SipUri::fromUserInput(c.input, c.identity).toString(), c.printed) << c.input;
  }
  // The dot makes the text count as a host, so the identity's domain is not used and no user is
  // set.
  auto uri = SipUri::fromUserInput("alice.smith", &de);
  EXPECT_FALSE(uri.user);
  EXPECT_EQ(uri.host, "alice.smith");
}

TEST(SipUri, CleanPhoneNumber) {
  auto de = identity("DE");
  auto at = identity("AT");
  auto us = identity("us");
  auto none = identity("");
  auto unknown = identity("XX");
  // Separators are removed first. A leading 0 or 00 is then resolved with the country: 0531 123456
  // becomes +49531123456 for DE, and for AT 01 5123456 becomes +4315123456. Germany also stands in
  // when the country is empty or unknown or the identity is null. A number that is not valid for
  // its country keeps its digits only, as 0650 253 0000 does for us. Text that is no phone number
  // comes back unchanged with false.
  struct Case {
    Opt text;
    const helper::IdentityParams* identity;
    bool skipCheck;
    Opt cleaned;
    // The second half of the result; it tells a cleaned number from text handed back as it came.
    bool isNumber;
  } cases[] = {
      {"1/2-3", &de, false, "123", true},
      {"*123#", &de, false, "*123#", false},
      {"", &de, false, "", false},
      {std::nullopt, &de, false, std::nullopt, false},
      {"0531 123456", &de, false, "+49531123456", true},
      {"0049 531 123456", &de, false, "+49531123456", true},
      {"+49 (531) 123-456", &de, false, "+49531123456", true},
      {"01 5123456", &at, false, "+4315123456", true},
      {"(650) 253-0000", &us, false, "6502530000", true},  // no leading 0 or +: digits only
      {"0650 253 0000", &us, false, "06502530000", true},  // not valid in the US: digits only
      {"+1 650 253 0000", &us, false, "+16502530000", true},
      {"0531 123456", &none, false, "+49531123456", true},
      {"0531 123456", &unknown, false, "+49531123456", true},
      {"0531 123456", nullptr, false, "+49531123456", true},
      {"+49 531 1", &de, true, "+495311", true},
      {"0.531_12|34[5]6\t7\\8", &de, true, "053112345678", true},
  };
  for (const auto& c : cases) {
    auto [cleaned, isNumber] = SipUri::cleanPhoneNumber(c.text, c.identity, c.skipCheck);
    EXPECT_EQ(cleaned, c.cleaned) << c.text.value_or("<null>");
    EXPECT_EQ(isNumber, c.isNumber) << c.text.value_or("<null>");
  }
}

}  // namespace
