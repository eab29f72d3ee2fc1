#pragma once
// Failures of a provisioning run that a caller may want to tell apart.
#include <optional>
#include <stdexcept>
#include <string>

namespace provisioning {

// The service answered, but not with a configuration: an HTTP status of 400
// and above, a redirect (never followed), or a content type that is none of
// JSON, YAML and XML. Carries the answer's status code and reason phrase.
class ProvisioningException : public std::runtime_error {
 public:
  ProvisioningException(int statusCode, std::optional<std::string> reason)
      : std::runtime_error("provisioning failed: " + std::to_string(statusCode) + " " + reason.value_or("")),
        statusCode(statusCode),
        reason(std::move(reason)) {}
  int statusCode;
  std::optional<std::string> reason;
};

// A configuration document (answer body or local file) that cannot be read:
// not UTF-8, not JSON/YAML, not a map at the top, too large or too deep.
class ProvisioningDocumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace provisioning
