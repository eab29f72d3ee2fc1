#include "net/log_safety.h"

#include <gtest/gtest.h>

namespace {

struct RedactCase {
  const char* url;
  const char* shown;
};

class RedactUrlTest : public testing::TestWithParam<RedactCase> {};

TEST_P(RedactUrlTest, KeepsOnlySchemeHostPortAndPath) { EXPECT_EQ(net::redactUrl(GetParam().url), GetParam().shown); }

INSTANTIATE_TEST_SUITE_P(
    Urls, RedactUrlTest,
    testing::Values(RedactCase{"https://prov.example:4433/provdata/?username=u&password=secret",
                               "https://prov.example:4433/provdata/"},
                    RedactCase{"https://user:pw@host.example/a/b#frag", "https://host.example/a/b"},
                    RedactCase{"http://10.0.0.1/open?door=1", "http://10.0.0.1/open"},
                    RedactCase{"https://[::1]:8443/x", "https://[::1]:8443/x"},
                    RedactCase{"not a url at all password=secret", "<url>"}, RedactCase{"", "<url>"}));

TEST(SensitiveHeaderTest, CookiesAndCredentialsAreSensitive) {
  for (const char* name : {"Set-Cookie", "set-cookie", "Cookie", "Authorization", "Proxy-Authorization",
                           "WWW-Authenticate", "Authentication-Info", "X-Auth-Token", "X-Session-Id",
                           "X-Password", "Client-Secret", " set-cookie2 "}) {
    EXPECT_TRUE(net::isSensitiveHeader(name)) << name;
  }
  for (const char* name : {"Content-Type", "Content-Length", "Date", "Server", "Location", "Cache-Control"}) {
    EXPECT_FALSE(net::isSensitiveHeader(name)) << name;
  }
}

TEST(ScrubTest, RemovesEveryOccurrence) {
  EXPECT_EQ(net::scrub("a secret and secret", "secret"), "a ... and ...");
  EXPECT_EQ(net::scrub("nothing", ""), "nothing");
  EXPECT_EQ(net::scrub("aaa", "a"), ".........");
}

}  // namespace
