#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <thread>

#include "logging/logger.h"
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
      // Converted XML: the text of an element is a map under "#cdata".
      {R"({"password":{"#cdata":"x"},"user":"bob"})", R"({"password":***,"user":"bob"})"},
      {R"({"identity":{"password":{"#cdata":"a}b"}}})", R"({"identity":{"password":***}})"},
      {"<password><![CDATA[x]]></password>", "<password>***</password>"},
      {"<password><![CDATA[a]]]]><![CDATA[>b]]></password><user>bob</user>",
       "<password>***</password><user>bob</user>"},
      {"<password><![CDATA[never closed", "<password>***"},
      {R"({"pwd":["x"],"n":1})", R"({"pwd":***,"n":1})"},
      {R"({"tokens": ["a", "b]"], "n": [1]})", R"({"tokens": ***, "n": [1]})"},
      {"https://user:pw@host/path", "https://user:***@host/path"},
      {"fetch <https://bob:s3cr%40t@prov.example:8443/x?y=1> done",
       "fetch <https://bob:***@prov.example:8443/x?y=1> done"},
      {"https://user@host/a:b@c", "https://user@host/a:b@c"},  // no password in the user info
      {"http://host:8080/x", "http://host:8080/x"},
      {"ldaps://cn=admin:pw@dir.example", "ldaps://cn=admin:***@dir.example"},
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
  std::string brackets = "password:" + std::string(100000, '[');
  EXPECT_EQ(logging::maskSecrets(brackets), "password:***");
  std::string schemes;
  for (int i = 0; i < 20000; i++) schemes += "a://b:";
  EXPECT_EQ(logging::maskSecrets(schemes), schemes);
  std::string cdata = "<password>";
  for (int i = 0; i < 20000; i++) cdata += "<![CDATA[";
  EXPECT_EQ(logging::maskSecrets(cdata), "<password>***");
}

// Before a worker has its log, records go to stderr: masked there too.
TEST(SecretMask, RecordsBeforeTheLogExistsAreMaskedOnStderr) {
  std::FILE* captured = std::tmpfile();
  ASSERT_NE(captured, nullptr);
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(::fileno(captured), STDERR_FILENO);
  std::thread([] {
    logging::Logger("early").info(R"(provisioning {"password":"Early-Secret-1","url":"https://u:Early-Secret-2@h"})");
    logging::Logger("early").warning("failed", std::string("<password><![CDATA[Early-Secret-3]]></password>"));
  }).join();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::rewind(captured);
  std::string text;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, captured)) text += buffer;
  std::fclose(captured);
  EXPECT_NE(text.find("INFO early provisioning"), std::string::npos) << text;
  EXPECT_EQ(text.find("Early-Secret"), std::string::npos) << text;
  EXPECT_NE(text.find("<password>***</password>"), std::string::npos) << text;
}

}  // namespace
