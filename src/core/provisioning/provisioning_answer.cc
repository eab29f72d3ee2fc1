/*
 * Turns an HTTP response into either a parsed settings document or a failure kind with its detail.
 * The status is judged first, then the content type, and the body is decoded and parsed last, so
 * an error page is never read as settings. Failures found on the way are recorded in the answer
 * rather than thrown; throwIfFailed turns them into exceptions for callers that want them.
 */
#include "provisioning/provisioning_answer.h"

#include <glib.h>

#include <memory>

#include "helper/string_utils.h"
#include "logging/logger.h"
#include "net/log_safety.h"
#include "provisioning/provisioning_exception.h"

namespace provisioning {
namespace {

const logging::Logger kLog("provisioning");
using helper::StringUtils;

// The value of the content type's charset parameter, lower case, unquoted.
std::optional<std::string> charsetOf(const std::string& contentType) {
  // Part 0 is the media type itself, so parameters start at 1: `application/json; charset="UTF-8"`
  // gives utf-8.
  auto parts = StringUtils::split(contentType, ";");
  for (std::size_t i = 1; i < parts.size(); ++i) {
    auto eq = parts[i].find('=');
    if (eq == std::string::npos) continue;
    if (StringUtils::toLower(StringUtils::trim(parts[i].substr(0, eq))) != "charset") continue;
    std::string value = StringUtils::trim(parts[i].substr(eq + 1));
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return StringUtils::toLower(value);
  }
  return std::nullopt;
}

}  // namespace

// An unreadable body and an unsupported type pass on the recorded detail, while redirects and
// error statuses pass on the server's reason phrase.
void ProvisioningAnswer::throwIfFailed() const {
  switch (kind) {
    case AnswerKind::document:
      return;
    case AnswerKind::invalidBody:
      throw ProvisioningDocumentError(detail);
    case AnswerKind::unsupportedContentType:
      throw ProvisioningException(statusCode, detail);
    case AnswerKind::redirect:
    case AnswerKind::httpError:
      throw ProvisioningException(statusCode, reasonPhrase);
  }
}

std::optional<ProvisioningFormat> formatOfContentType(const std::string& contentType) {
  // Matching by prefix lets parameters follow the type, as in "application/json; charset=utf-8".
  std::string lower = StringUtils::toLower(StringUtils::trim(contentType));
  if (lower.starts_with("application/json")) return ProvisioningFormat::json;
  if (lower.starts_with("application/yaml")) return ProvisioningFormat::yaml;
  if (lower.starts_with("application/xml")) return ProvisioningFormat::xml;
  return std::nullopt;
}

std::string decodeBody(const std::string& body, const std::optional<std::string>& contentType) {
  std::optional<std::string> charset = contentType ? charsetOf(*contentType) : std::nullopt;
  if (!charset || *charset == "utf-8" || *charset == "utf8") {
    requireUtf8(body);
    return body;
  }
  gsize written = 0;
  GError* error = nullptr;
  // g_convert returns a newly allocated buffer that the caller must release with g_free, which the
  // deleter does even when building the string throws.
  std::unique_ptr<gchar, decltype(&g_free)> converted(
      g_convert(body.data(), static_cast<gssize>(body.size()), "UTF-8", charset->c_str(), nullptr, &written, &error),
      &g_free);
  if (!converted) {
    std::string message = error ? error->message : "conversion failed";
    if (error) g_error_free(error);
    throw ProvisioningDocumentError("body not readable as " + *charset + ": " + message);
  }
  // The length comes from `written`, not from a terminator, so NUL bytes in the result survive to
  // be refused by requireUtf8 below.
  std::string text(converted.get(), written);
  requireUtf8(text);
  return text;
}

ProvisioningAnswer readProvisioningAnswer(const net::HttpResponse& response) {
  ProvisioningAnswer answer;
  answer.statusCode = response.statusCode;
  answer.reasonPhrase = response.reasonPhrase;
  const std::string status = std::to_string(response.statusCode) + " " + response.reasonPhrase;

  // Testing 400 before 300 leaves just 300 to 399 for the redirect branch.
  if (response.statusCode >= 400) {
    kLog.info("response was " + status);
    answer.kind = AnswerKind::httpError;
    answer.detail = "response was " + status;
    return answer;
  }
  if (response.statusCode >= 300) {
    kLog.info("provisioning response was a redirect, but that is unhandled currently " + status);
    answer.kind = AnswerKind::redirect;
    answer.detail = "redirect " + status;
    return answer;
  }
  for (const auto& [name, value] : response.headers) {
    if (!net::isSensitiveHeader(name)) kLog.fine("header " + name + ": " + value);
  }
  std::optional<std::string> contentType = response.contentType();
  std::optional<ProvisioningFormat> format = contentType ? formatOfContentType(*contentType) : std::nullopt;
  if (!format) {
    kLog.warning("unknown content type, got: " + contentType.value_or("null"));
    answer.kind = AnswerKind::unsupportedContentType;
    answer.detail = "unknown content type: " + contentType.value_or("null");
    return answer;
  }
  // Decoding and parsing throw the same error type, so one handler turns both into invalidBody;
  // other exceptions pass through to the caller.
  try {
    answer.document = readDocument(*format, decodeBody(response.body, contentType));
    answer.kind = AnswerKind::document;
  } catch (const ProvisioningDocumentError& e) {
    answer.kind = AnswerKind::invalidBody;
    answer.detail = e.what();
  }
  return answer;
}

}  // namespace provisioning
