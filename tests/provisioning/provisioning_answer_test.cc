/*
 * Builds HTTP responses by hand and passes them to readProvisioningAnswer, without a network. The
 * status is judged first, then the content type, then the body, and the answer's kind tells at
 * which of these steps it failed. throwIfFailed turns that kind into one of two exception types,
 * which the failure test tells apart. The remaining tests cover decoding by charset and what of
 * the headers reaches the log.
 */
#include "provisioning/provisioning_answer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "logging/logger.h"
#include "provisioning/provisioning_exception.h"

namespace {

using provisioning::AnswerKind;
using provisioning::ProvisioningFormat;
using provisioning::readProvisioningAnswer;

// Without a contentType the header is left out altogether, which is not the same as an empty one.
// The headers are a list of pairs, so a test can append more to the result.
net::HttpResponse answer(int status, std::string reason, std::optional<std::string> contentType, std::string body) {
  net::HttpResponse r;
  r.statusCode = status;
  r.reasonPhrase = std::move(reason);
  if (contentType) r.headers.emplace_back("Content-Type", *contentType);
  r.body = std::move(body);
  return r;
}

// The format is set exactly in the rows that expect a document; its absence also means that
// hasDocument() must be false.
struct AnswerCase {
  const char* name;
  int status;
  const char* reason;
  std::optional<std::string> contentType;
  std::string body;
  AnswerKind kind;
  std::optional<ProvisioningFormat> format;
};

class ProvisioningAnswerTest : public testing::TestWithParam<AnswerCase> {};

TEST_P(ProvisioningAnswerTest, StatusAndContentTypeDecide) {
  const auto& c = GetParam();
  auto a = readProvisioningAnswer(answer(c.status, c.reason, c.contentType, c.body));
  EXPECT_EQ(a.kind, c.kind);
  EXPECT_EQ(a.statusCode, c.status);
  EXPECT_EQ(a.reasonPhrase, c.reason);
  EXPECT_EQ(a.hasDocument(), c.format.has_value());
  if (c.format) {
    // Fatal, because the next lines dereference the document.
    ASSERT_TRUE(a.document.has_value());
    EXPECT_EQ(a.document->format, *c.format);
    ASSERT_TRUE(a.document->map.has_value());
  }
}

const char* kJson = R"({"identity": {"username": "u1", "domain": "d"}})";

// Redirects and errors are decided by the status alone: the rows found and serverError carry good
// JSON that must not be read. 201 is treated like 200. The content type is compared without its
// case and its parameters, but an unknown charset makes the body invalid even though this one is
// plain ASCII. The list [1] is valid JSON and still refused, since settings must be a map.
INSTANTIATE_TEST_SUITE_P(
    Table, ProvisioningAnswerTest,
    testing::Values(
        AnswerCase{"json", 200, "OK", "application/json", kJson, AnswerKind::document, ProvisioningFormat::json},
        AnswerCase{"jsonCharset", 200, "OK", "application/json; charset=utf-8", kJson, AnswerKind::document,
                   ProvisioningFormat::json},
        AnswerCase{"jsonUpperCase", 200, "OK", "Application/JSON", kJson, AnswerKind::document,
                   ProvisioningFormat::json},
        AnswerCase{"yaml", 200, "OK", "application/yaml", "identity:\n  username: u1\n", AnswerKind::document,
                   ProvisioningFormat::yaml},
        AnswerCase{"xml", 200, "OK", "application/xml", "<config><identity/></config>", AnswerKind::document,
                   ProvisioningFormat::xml},
        AnswerCase{"created", 201, "Created", "application/json", kJson, AnswerKind::document,
                   ProvisioningFormat::json},
        AnswerCase{"textPlain", 200, "OK", "text/plain", kJson, AnswerKind::unsupportedContentType, {}},
        AnswerCase{"noContentType", 200, "OK", std::nullopt, kJson, AnswerKind::unsupportedContentType, {}},
        AnswerCase{"badJson", 200, "OK", "application/json", "{oops", AnswerKind::invalidBody, {}},
        AnswerCase{"jsonList", 200, "OK", "application/json", "[1]", AnswerKind::invalidBody, {}},
        AnswerCase{"badUtf8", 200, "OK", "application/json", "{\"a\": \"\xff\xfe\"}", AnswerKind::invalidBody, {}},
        AnswerCase{"unknownCharset", 200, "OK", "application/json; charset=x-no-such", kJson,
                   AnswerKind::invalidBody, {}},
        AnswerCase{"found", 302, "Found", "application/json", kJson, AnswerKind::redirect, {}},
        AnswerCase{"moved", 301, "Moved Permanently", std::nullopt, "", AnswerKind::redirect, {}},
        AnswerCase{"forbidden", 403, "Forbidden", "text/html", "<h1>no</h1>", AnswerKind::httpError, {}},
        AnswerCase{"notFound", 404, "Not Found", std::nullopt, "", AnswerKind::httpError, {}},
        AnswerCase{"certRequired", 495, "SSL Certificate Error", std::nullopt, "", AnswerKind::httpError, {}},
        AnswerCase{"serverError", 500, "Internal Server Error", "application/json", kJson, AnswerKind::httpError,
                   {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A refusal by status or content type throws ProvisioningException with the status code, while a
// body that cannot be read throws ProvisioningDocumentError.
TEST(ProvisioningAnswerFailureTest, FailuresThrowWhatTheCallerTellsApart) {
  auto forbidden = readProvisioningAnswer(answer(403, "Forbidden", std::nullopt, ""));
  try {
    forbidden.throwIfFailed();
    // Reached only if nothing was thrown; without it a silent return would pass the test.
    FAIL() << "no exception";
  } catch (const provisioning::ProvisioningException& e) {
    EXPECT_EQ(e.statusCode, 403);
    EXPECT_EQ(e.reason, "Forbidden");
  }
  // A redirect counts as a failure here and is not followed.
  auto redirect = readProvisioningAnswer(answer(302, "Found", std::nullopt, ""));
  EXPECT_THROW(redirect.throwIfFailed(), provisioning::ProvisioningException);
  auto plain = readProvisioningAnswer(answer(200, "OK", "text/plain", "x"));
  try {
    plain.throwIfFailed();
    FAIL() << "no exception";
  } catch (const provisioning::ProvisioningException& e) {
    // The status says success, so only the reason, which names the content type, tells what went
    // wrong.
    EXPECT_EQ(e.statusCode, 200);
    EXPECT_NE(e.reason.value_or("").find("text/plain"), std::string::npos);
  }
  auto broken = readProvisioningAnswer(answer(200, "OK", "application/json", "{"));
  EXPECT_TRUE(broken.isDocumentError());
  EXPECT_THROW(broken.throwIfFailed(), provisioning::ProvisioningDocumentError);
  auto good = readProvisioningAnswer(answer(200, "OK", "application/json", kJson));
  // Calling it on a good answer does nothing and leaves the document usable.
  EXPECT_NO_THROW(good.throwIfFailed());
  EXPECT_EQ(good.document->map->at("identity").at("username"), "u1");
}

TEST(ProvisioningAnswerCharsetTest, BodyIsDecodedWithTheNamedCharset) {
  // "Müller" in ISO-8859-1.
  std::string latin1 = "{\"name\": \"M\xfcller\"}";
  // The charset is given in quotes, which must be taken off before it is looked up.
  auto a = readProvisioningAnswer(answer(200, "OK", "application/json; charset=\"ISO-8859-1\"", latin1));
  ASSERT_TRUE(a.hasDocument()) << a.detail;
  // The single byte FC became the two bytes C3 BC, the UTF-8 form of the same letter.
  EXPECT_EQ(a.document->map->at("name"), "M\xc3\xbcller");
  // The same bytes without a charset are no UTF-8.
  EXPECT_EQ(readProvisioningAnswer(answer(200, "OK", "application/json", latin1)).kind, AnswerKind::invalidBody);
}

TEST(ProvisioningAnswerLogTest, HeadersWithCookiesOrCredentialsAreNotLogged) {
  std::vector<std::string> lines;
  // Header lines may be logged at a low level, so everything must be let through to the sink.
  logging::setWorkerLevel(logging::Level::ALL);
  logging::setWorkerRecordSink([&](const logging::LogRecord& r) { lines.push_back(r.message); });
  // The content type is an unsupported one so that the warning looked for below is logged too.
  auto r = answer(200, "OK", "text/plain", "");
  r.headers.emplace_back("Set-Cookie", "sid=SECRETCOOKIE");
  r.headers.emplace_back("X-Auth-Token", "SECRETTOKEN");
  r.headers.emplace_back("Server", "test");
  readProvisioningAnswer(r);
  // The sink holds a reference to the local lines, so it must be removed before this function
  // returns.
  logging::setWorkerRecordSink({});
  // The two flags show that headers and the warning were logged at all; with an empty log the
  // search for secrets would pass without proving anything.
  bool sawServer = false, sawWarning = false;
  for (const auto& line : lines) {
    // Both secret values begin with the same word, so one search covers the cookie and the token.
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    if (line == "header Server: test") sawServer = true;
    if (line == "unknown content type, got: text/plain") sawWarning = true;
  }
  EXPECT_TRUE(sawServer);
  EXPECT_TRUE(sawWarning);
}

}  // namespace
