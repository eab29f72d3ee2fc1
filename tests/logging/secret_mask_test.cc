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
      // XML: attributes, namespaces, attribute values, an empty element.
      {R"(<password type="PasswordText">pw1</password>)", R"(<password type="PasswordText">***</password>)"},
      {"<t:Password>pw1</t:Password><t:User>bob</t:User>", "<t:Password>***</t:Password><t:User>bob</t:User>"},
      {R"(<wsse:Password Type="http://docs.oasis-open.org/wss#PasswordText">pw1</wsse:Password>)",
       R"(<wsse:Password Type="http://docs.oasis-open.org/wss#PasswordText">***</wsse:Password>)"},
      {R"(<ns2:AccessToken xmlns:ns2="urn:x"><![CDATA[tok1]]></ns2:AccessToken>)",
       R"(<ns2:AccessToken xmlns:ns2="urn:x">***</ns2:AccessToken>)"},
      {R"(<account user="bob" password="pw1" host="pbx"/>)", R"(<account user="bob" password="***" host="pbx"/>)"},
      {"<auth secret='s1'/>", "<auth secret='***'/>"},
      {"<Password>\n  pw1\n</Password>", "<Password>***</Password>"},
      // JSON, and JSON written inside a JSON string.
      {R"({"client_secret":"s1","client_id":"app"})", R"({"client_secret":"***","client_id":"app"})"},
      {R"({"access_token":"eyJ.a.b","expires_in":3599})", R"({"access_token":"***","expires_in":3599})"},
      {R"({"body":"{\"user\":\"bob\",\"password\":\"pw1\"}"})", R"({"body":"{\"user\":\"bob\",\"password\":\"***\"}"})"},
      {R"({"body":"{\"password\":\"p\\\"w\",\"n\":1}"})", R"({"body":"{\"password\":\"***\",\"n\":1}"})"},
      {R"({"body":"{\"credentials\":{\"pin\":\"1\"},\"n\":1}"})", R"({"body":"{\"credentials\":***,\"n\":1}"})"},
      {R"({"body":"{\"apiKey\":12345,\"n\":1}"})", R"({"body":"{\"apiKey\":***,\"n\":1}"})"},
      // YAML: block scalars and values on the next lines.
      {"password: |\n  line one\n  line two\nuser: bob", "password: ***\nuser: bob"},
      {"identity:\n  password: >-\n    folded\n\n    text\n  user: bob", "identity:\n  password: ***\n  user: bob"},
      {"password:\n  pw1\nuser: bob", "password:\n  ***\nuser: bob"},
      {"- token: 'abc'", "- token: '***'"},
      {"secret: \"s 1\"", "secret: \"***\""},
      // Query strings and key=value.
      {"/oauth?client_id=app&client_secret=s1&code=c", "/oauth?client_id=app&client_secret=***&code=c"},
      {"?api_key=k1&user=bob", "?api_key=***&user=bob"},
      {"apikey=k1 done", "apikey=*** done"},
      {"access_token=a1&refresh_token=r1", "access_token=***&refresh_token=***"},
      {"passwd=pw1 user=bob", "passwd=*** user=bob"},
      {"secret=s1;token=t1", "secret=***;token=***"},
      {"PASSWORD = pw1", "PASSWORD = ***"},
      // Headers: the whole value up to the line's end, raw or inside a JSON string.
      {R"(Authorization: Digest username="bob", realm="pbx", nonce="n1", uri="sip:pbx", response="0123abcd", algorithm=MD5)",
       "Authorization: ***"},
      {"Proxy-Authorization: Digest username=\"bob\", response=\"0123abcd\"\r\nCSeq: 2 MESSAGE",
       "Proxy-Authorization: ***\r\nCSeq: 2 MESSAGE"},
      {"Authorization: Basic Ym9iOnB3MQ==", "Authorization: ***"},
      {"Cookie: PHPSESSID=abc; theme=dark", "Cookie: ***"},
      {"Set-Cookie: session=abc; Path=/; Secure; HttpOnly\nContent-Length: 0", "Set-Cookie: ***\nContent-Length: 0"},
      {"X-Api-Key: k1", "X-Api-Key: ***"},
      {R"({"name":"Authorization","printed":"Authorization: Digest username=\"bob\", response=\"0123abcd\""})",
       R"({"name":"Authorization","printed":"Authorization: ***"})"},
      {R"({"body":"REGISTER sip:pbx SIP/2.0\r\nAuthorization: Digest response=\"0123abcd\"\r\nCSeq: 2 REGISTER"})",
       R"({"body":"REGISTER sip:pbx SIP/2.0\r\nAuthorization: ***\r\nCSeq: 2 REGISTER"})"},
      {R"({"headers":{"Cookie":"a=1; b=2"}})", R"({"headers":{"Cookie":"***"}})"},
      // SIP URIs carry user info without "//".
      {"REGISTER sip:bob:pw1@pbx.example;transport=tcp", "REGISTER sip:bob:***@pbx.example;transport=tcp"},
      {"<sips:alice:s3cr3t@pbx:5061>", "<sips:alice:***@pbx:5061>"},
      {"sip:user:password@host", "sip:user:***@host"},
      // Folded header lines continue the header.
      {"Authorization: Digest username=\"bob\",\r\n response=\"0123abcd\"\r\nCSeq: 2 REGISTER",
       "Authorization: ***\r\nCSeq: 2 REGISTER"},
      {"Proxy-Authorization: Digest username=\"bob\",\n\tresponse=\"0123abcd\"\nVia: x", "Proxy-Authorization: ***\nVia: x"},
      {R"({"body":"Authorization: Digest username=\"bob\",\r\n response=\"0123abcd\"\r\nCSeq: 2"})",
       R"({"body":"Authorization: ***\r\nCSeq: 2"})"},
      // JSON in a string in a string (and one level deeper).
      {R"({"a":"{\"b\":\"{\\\"password\\\":\\\"pw1\\\",\\\"n\\\":1}\"}"})",
       R"({"a":"{\"b\":\"{\\\"password\\\":\\\"***\\\",\\\"n\\\":1}\"}"})"},
      {R"({"a":"{\"b\":\"{\\\"c\\\":\\\"{\\\\\\\"password\\\\\\\":\\\\\\\"pw1\\\\\\\",\\\\\\\"n\\\\\\\":1}\\\"}\"}"})",
       R"({"a":"{\"b\":\"{\\\"c\\\":\\\"{\\\\\\\"password\\\\\\\":\\\\\\\"***\\\\\\\",\\\\\\\"n\\\\\\\":1}\\\"}\"}"})"},
      {R"({"a":"{\"b\":\"{\\\"credentials\\\":{\\\"pin\\\":\\\"1\\\"},\\\"n\\\":1}\"}"})",
       R"({"a":"{\"b\":\"{\\\"credentials\\\":***,\\\"n\\\":1}\"}"})"},
      // An element's value is all up to its closing tag.
      {"<password><value>pw1</value></password><user>bob</user>", "<password>***</password><user>bob</user>"},
      {"<password><!-- old --> pw1 </password>", "<password>***</password>"},
      {"<password>pw<!-- x -->1</password><user>bob</user>", "<password>***</password><user>bob</user>"},
      {"<password><!-- </password> -->pw1</password>", "<password>***</password>"},
      // Keys whose letters are written as escapes.
      {R"({"pass\u0077ord":"pw1","user":"bob"})", R"({"pass\u0077ord":"***","user":"bob"})"},
      {R"({"\u0070\u0061ssword": 1234, "n": 1})", R"({"\u0070\u0061ssword": ***, "n": 1})"},
      {R"({"\u0074oken":["a","b"],"n":1})", R"({"\u0074oken":***,"n":1})"},
      {R"({"n\u0061me":"bob"})", R"({"n\u0061me":"bob"})"},
      // URL-encoded JSON.
      {"POST body=%7B%22user%22%3A%22bob%22%2C%22password%22%3A%22pw1%22%7D&x=1",
       "POST body=%7B%22user%22%3A%22bob%22%2C%22password%22%3A%22***%22%7D&x=1"},
      {"q=%7b%22credentials%22%3a%7b%22pin%22%3a%221%22%7d%2c%22n%22%3a1%7d",
       "q=%7b%22credentials%22%3a***%2c%22n%22%3a1%7d"},
      {"q=%7B%22apiKey%22%3A12345%2C%22n%22%3A1%7D", "q=%7B%22apiKey%22%3A***%2C%22n%22%3A1%7D"},
      // Ordinary text stays.
      {"token refresh scheduled in 30 s", "token refresh scheduled in 30 s"},
      {"Cookie policy accepted", "Cookie policy accepted"},
      {"Authorization failed for bob", "Authorization failed for bob"},
      {"<password/><user>bob</user>", "<password/><user>bob</user>"},
      {"Enter the password:\nuser: bob", "Enter the password:\nuser: bob"},
      {R"({"body":"{\"user\":\"bob\"}"})", R"({"body":"{\"user\":\"bob\"}"})"},
      {"Content-Type: application/sdp\r\nContent-Length: 0", "Content-Type: application/sdp\r\nContent-Length: 0"},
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
  std::string comments = "<password>";
  for (int i = 0; i < 20000; i++) comments += "<!--<password>";
  EXPECT_EQ(logging::maskSecrets(comments), "<password>***");
  std::string sipUris;
  for (int i = 0; i < 20000; i++) sipUris += "sip:a:";
  EXPECT_EQ(logging::maskSecrets(sipUris), sipUris);
  std::string escapedKeys;
  for (int i = 0; i < 20000; i++) escapedKeys += "\"\\u0070";
  EXPECT_EQ(logging::maskSecrets(escapedKeys), escapedKeys);
  std::string encoded;
  for (int i = 0; i < 20000; i++) encoded += "%22password%22%3A%7B";
  EXPECT_EQ(logging::maskSecrets(encoded).rfind("%22password%22%3A***", 0), 0u);
  std::string deep;
  for (int i = 0; i < 20000; i++) deep += "\\\\\\\"password\\\\\\\":{";
  EXPECT_EQ(logging::maskSecrets(deep).find("{\\\\\\\"password"), std::string::npos);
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
