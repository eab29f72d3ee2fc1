#pragma once
// What an answer of the provisioning service (or of a check-sync URL) means:
// a configuration document to lay over the stored configuration, or a
// failure. Nothing is stored here; the caller merges and stores a document
// and reports a failure.
//
//   status below 300, content type application/json | application/yaml |
//                     application/xml          -> document
//   status below 300, any other content type    -> failure (unsupportedContentType)
//   status 300 to 399 (redirects are never followed) -> failure (redirect)
//   status 400 and above                         -> failure (httpError)
//   body not in the named charset, not UTF-8, not JSON/YAML, no map at the top
//                                                -> failure (invalidBody)
#include <optional>
#include <string>

#include "net/http_types.h"
#include "provisioning/provisioning_document.h"

namespace provisioning {

enum class AnswerKind { document, unsupportedContentType, redirect, httpError, invalidBody };

struct ProvisioningAnswer {
  AnswerKind kind = AnswerKind::httpError;
  int statusCode = 0;
  std::string reasonPhrase;
  std::optional<ProvisioningDocument> document;  // set for AnswerKind::document
  std::string detail;                            // why it failed

  bool hasDocument() const { return kind == AnswerKind::document; }
  // A failure that the caller passes on as an error even without being asked
  // to throw on HTTP failures: a body that cannot be read.
  bool isDocumentError() const { return kind == AnswerKind::invalidBody; }
  // Throws what the failure means: ProvisioningDocumentError for an
  // unreadable body, ProvisioningException (status code and reason phrase)
  // for the others. Does nothing for a document.
  void throwIfFailed() const;
};

// The format a content type announces ("begins with", without case), or none.
std::optional<ProvisioningFormat> formatOfContentType(const std::string& contentType);

// The body as UTF-8 text: converted from the charset the content type names
// (its "charset" parameter), else taken as UTF-8. Throws
// ProvisioningDocumentError.
std::string decodeBody(const std::string& body, const std::optional<std::string>& contentType);

// Reads an answer. Logs to "provisioning": each header of a successful
// answer at FINE (except those carrying cookies or credentials), an
// unknown content type at WARNING, a redirect and an error status at INFO.
ProvisioningAnswer readProvisioningAnswer(const net::HttpResponse& response);

}  // namespace provisioning
