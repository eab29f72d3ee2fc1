#include <gtest/gtest.h>

#include "logging/secret_mask.h"

namespace {

TEST(SecretMask, ValuesOfSecretKeysAreHidden) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"username":"bob","password":"pw1"})", R"({"username":"bob","password":"***"})"},
      {R"({"apiPassword": "p\"w", "port": 5060})", R"({"apiPassword": "***", "port": 5060})"},
      {R"({"password":1234,"x":1})", R"({"password":***,"x":1})"},
      {"{username: bob, password: pw1, domain: pbx}", "{username: bob, password: ***, domain: pbx}"},
      {"GET /prov?user=bob&password=pw1&mac=1", "GET /prov?user=bob&password=***&mac=1"},
      {"refresh_token=abc def", "refresh_token=*** def"},
      {"<identity><password>pw1</password><user>bob</user></identity>",
       "<identity><password>***</password><user>bob</user></identity>"},
      {"<Password>pw1</Password>", "<Password>***</Password>"},
      {"clientSecret='s1' accessToken='t1'", "clientSecret='***' accessToken='***'"},
      {"Authorization: Bearer abc.def", "Authorization: ***"},
      {"password changed", "password changed"},  // no value, nothing to hide
      {"\"password\":\"\"", "\"password\":\"\""},
      {"no secrets here: user=bob", "no secrets here: user=bob"},
      {"password=", "password="},
      {"password: \"unterminated", "password: \"***"},
  };
  for (const auto& c : cases) EXPECT_EQ(logging::maskSecrets(c.in), c.out) << c.in;
}

TEST(SecretMask, LongAndHostileLinesStayLinear) {
  std::string line;
  for (int i = 0; i < 20000; i++) line += "password=";
  std::string masked = logging::maskSecrets(line);
  EXPECT_EQ(masked.find("password=password"), std::string::npos);
  std::string quotes(100000, '"');
  EXPECT_EQ(logging::maskSecrets(quotes), quotes);
}

}  // namespace
