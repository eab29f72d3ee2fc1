// The parts of the PBX web API client that need no peer: URLs, names with
// escapes, the Digest challenge and answer, the nonce counts.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "config/identity.h"
#include "feature_handling/digest_auth.h"
#include "feature_handling/pbx_web_api.h"
#include "provisioning/service_settings.h"

namespace {

using namespace feature_handling;

// Checks the client's pure functions against tables of input and expected output: building URLs,
// resolving escapes, choosing credentials, parsing challenges and computing Digest answers.
// parseDigestChallenge has two roles, first as the subject of a test and then, through field, as
// the reader of the headers DigestAuth makes. Two things outlive a single call: the environment
// variables, which their test removes at its end, and the process-wide nonce table, for which the
// count test uses nonce names of its own.
TEST(PbxUrl, AuthorityAndQueryEncoding) {
  const std::string proxied = "s0123456789.pbx." + provisioning::makerProxyDomain();
  struct Case {
    std::string domain;
    std::string function;
    // A parameter with nullopt or with an empty value becomes its bare name, without "=".
    QueryParams params;
    std::string url;
  } cases[] = {
      {proxied, "app_tn_get", {}, "https://" + proxied + ":843/app_tn_get"},
      {"pbx.example", "app_tn_get", {}, "https://pbx.example/app_tn_get"},
      {"pbx.example:8443", "app_tn_get", {}, "https://pbx.example:8443/app_tn_get"},
      {"pbx.example", "app_konfig_get", {{"autoswitch", std::nullopt}}, "https://pbx.example/app_konfig_get?autoswitch"},
      {"pbx.example", "app_konfig_get", {{"configs", ""}}, "https://pbx.example/app_konfig_get?configs"},
      {"pbx.example",
       "app_tn_set",
       {{"function", "cfu"}, {"switchOnOff", "1"}, {"number", "+49 30 12"}},
       "https://pbx.example/app_tn_set?function=cfu&switchOnOff=1&number=%2B49+30+12"},
      {"pbx.example", "x", {{"a b", "c&d=e"}, {"f", std::nullopt}, {"g", "ä"}},
       "https://pbx.example/x?a+b=c%26d%3De&f&g=%C3%A4"},
  };
  // pbxApiAuthority adds :843 to a maker host and leaves other domains as they are; buildPbxUrl
  // then encodes. A space becomes "+", so a real plus must be escaped: "+49 30 12" turns into
  // %2B49+30+12. Other characters go byte by byte in UTF-8, "ä" as %C3%A4.
  for (const auto& c : cases) {
    EXPECT_EQ(buildPbxUrl(pbxApiAuthority(c.domain), c.function, c.params), c.url) << c.domain << " " << c.function;
  }
}

// An empty variable counts as unset, and host and port are replaced independently. A port above
// 65535 or with a letter in it falls back to 843. A domain that is not the maker's ignores both
// variables.
TEST(PbxUrl, TheEnvironmentMovesAMakerPbxsWebApiOnly) {
  const std::string proxied = "s0123456789.pbx." + provisioning::makerProxyDomain();
  struct Case {
    const char* host;
    const char* port;
    std::string domain;
    std::string authority;
  } cases[] = {
      {"localhost", "8443", proxied, "localhost:8443"},
      {"", "8443", proxied, proxied + ":8443"},
      {"localhost", "", proxied, "localhost:843"},
      {"", "70000", proxied, proxied + ":843"},
      {"", "84x", proxied, proxied + ":843"},
      {"localhost", "8443", "pbx.example", "pbx.example"},
  };
  for (const auto& c : cases) {
    // Both variables are written for every row, so no row inherits a value from the one before.
    setenv(provisioning::kPbxApiHostEnv, c.host, 1);
    setenv(provisioning::kPbxApiPortEnv, c.port, 1);
    EXPECT_EQ(pbxApiAuthority(c.domain), c.authority) << c.host << " " << c.port << " " << c.domain;
  }
  // The environment belongs to the whole process, and later tests build URLs too. The loop uses
  // EXPECT, so a failed row still gets here.
  unsetenv(provisioning::kPbxApiHostEnv);
  unsetenv(provisioning::kPbxApiPortEnv);
}

TEST(PbxUrl, ConvertStringResolvesUnicodeEscapes) {
  // Two surrogates join into one character: d83d and de00 give 0x10000 + 0x3d * 0x400 + 0x200 =
  // 0x1f600. A half without its partner, or an escape with too few digits, stays as written.
  const std::map<std::string, std::string> cases = {
      {R"(Vertrieb \u00dcbersee)", "Vertrieb Übersee"},
      {R"(\u0041\u00e4\u20AC)", "Aä€"},
      {R"(smile \ud83d\ude00!)", "smile 😀!"},
      {R"(lone \ud83d half)", R"(lone \ud83d half)"},
      {R"(no \u12 escape \x)", R"(no \u12 escape \x)"},
      {"plain", "plain"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(convertString(in), out) << in;
}

// The pair is taken whole: one empty API field brings back both SIP values, never a mix of the
// two.
TEST(PbxCredentials, ApiPairOnlyWhenBothAreSet) {
  struct Case {
    std::string extension, apiPassword;
    std::pair<std::string, std::string> expected;
  } cases[] = {
      {"201", "api-secret", {"201", "api-secret"}},
      {"201", "", {"sip-user", "sip-secret"}},
      {"", "api-secret", {"sip-user", "sip-secret"}},
  };
  for (const auto& c : cases) {
    Identity identity;
    identity.username = "sip-user";
    identity.password = "sip-secret";
    identity.extension = c.extension;
    identity.apiPassword = c.apiPassword;
    EXPECT_EQ(identity.getApiCredentials(), c.expected);
  }
}

// Names are lowered, values keep their case, and a qop list is reduced to "auth". Another scheme
// or an unterminated quote gives an empty result. In the last row parsing ends at the part without
// "=", so realm is kept and the nonce after it is lost.
TEST(DigestChallenge, ParsedByTheAuthParamGrammar) {
  struct Case {
    std::string header;
    Challenge expected;
  } cases[] = {
      // Apache's form: Base64 nonces end in "=".
      {R"(Digest realm="pbx", nonce="q7Yt+wAAAAB5n0EjdS2zNw==", algorithm=MD5, domain="/", qop="auth")",
       {{"realm", "pbx"}, {"nonce", "q7Yt+wAAAAB5n0EjdS2zNw=="}, {"algorithm", "MD5"}, {"domain", "/"}, {"qop", "auth"}}},
      // Commas and escapes inside quotes, a qop list, odd spacing and case.
      {R"(digest  Realm="PBX, main" ,nonce="a\"b",opaque=abc=,qop="auth-int,auth")",
       {{"realm", "PBX, main"}, {"nonce", "a\"b"}, {"opaque", "abc="}, {"qop", "auth"}}},
      {R"(Basic realm="x")", {}},
      {R"(Digest realm="unterminated)", {}},
      {R"(Digest realm="a", broken, nonce="n")", {{"realm", "a"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDigestChallenge(c.header), c.expected) << c.header;
}

// Returns "" for a field the header lacks.
std::string field(const std::string& header, const std::string& name) {
  return parseDigestChallenge(header)[name];
}

TEST(DigestAuthHeader, ValuesOrderQuotingAndResponse) {
  Challenge challenge = parseDigestChallenge(R"(Digest realm="PBX, main", nonce="n0nce=", qop="auth")");
  DigestAuth auth("201", "s3cret", challenge);
  std::string header = auth.authorizationFor("https://pbx.example:843/app_tn_set?function=cw&switchOnOff=1");

  // Order and quoting as written; opaque is sent empty.
  std::string cnonce = field(header, "cnonce");
  std::string nc = field(header, "nc");
  std::string response = field(header, "response");
  EXPECT_EQ(header, "Digest username=\"201\", realm=\"PBX, main\", nonce=\"n0nce=\", uri=\"/app_tn_set\", response=\"" +
                        response + "\", opaque=\"\", qop=auth, nc=" + nc + ", cnonce=\"" + cnonce + "\"");
  EXPECT_EQ(nc, "00000001");
  ASSERT_EQ(cnonce.size(), 16u);
  EXPECT_EQ(cnonce.find_first_not_of("0123456789abcdef"), std::string::npos);

  // RFC 2617 with the path alone as uri.
  std::string ha1 = md5Hex("201:PBX, main:s3cret");
  std::string ha2 = md5Hex("GET:/app_tn_set");
  EXPECT_EQ(response, md5Hex(ha1 + ":n0nce=:" + nc + ":" + cnonce + ":auth:" + ha2));
  // A fresh cnonce every time, the count goes on.
  std::string second = auth.authorizationFor("https://pbx.example:843/app_tn_get");
  EXPECT_EQ(field(second, "nc"), "00000002");
  EXPECT_NE(field(second, "cnonce"), cnonce);
  EXPECT_EQ(field(second, "uri"), "/app_tn_get");
}

TEST(DigestAuthHeader, KnownMd5Values) {
  // The MD5 of no input at all; the next has the user:realm:password form that the first Digest
  // hash takes.
  EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5Hex("Mufasa:testrealm@host.com:Circle Of Life"), "939e7578ed9e3c518a452acee763bce9");
}

TEST(DigestAuthHeader, CountsAreSharedAndTheLeastRecentlyUsedNonceIsForgotten) {
  // Makes a new DigestAuth for each call, so a count that goes on cannot come from the object.
  auto authFor = [](const std::string& nonce) {
    return DigestAuth("u", "p", {{"realm", "r"}, {"nonce", nonce}, {"qop", "auth"}});
  };
  const std::string url = "https://pbx.example/app_tn_get";
  // Two states of one nonce count together (the table is the process's).
  EXPECT_EQ(field(authFor("lru-0").authorizationFor(url), "nc"), "00000001");
  EXPECT_EQ(field(authFor("lru-0").authorizationFor(url), "nc"), "00000002");
  // 41 more nonces fill the table; lru-0 was used last before them.
  for (int i = 1; i <= 41; i++) authFor("lru-" + std::to_string(i)).authorizationFor(url);
  // This use also moves lru-0 to the recent end, which leaves lru-1 as the oldest.
  EXPECT_EQ(field(authFor("lru-0").authorizationFor(url), "nc"), "00000003");  // still held: 42 nonces
  // lru-1 is now the least recently used; a 43rd nonce drops it.
  authFor("lru-42").authorizationFor(url);
  // lru-1 comes back as a new entry, counts from one and pushes out lru-2, so lru-0 keeps its
  // count.
  EXPECT_EQ(field(authFor("lru-1").authorizationFor(url), "nc"), "00000001");
  EXPECT_EQ(field(authFor("lru-0").authorizationFor(url), "nc"), "00000004");
}

}  // namespace
