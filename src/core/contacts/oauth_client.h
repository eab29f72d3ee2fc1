#pragma once
// The OAuth 2.0 client of the Microsoft Graph directory: its credentials
// (stored as JSON), the refresh of expired credentials at the token
// endpoint, the bearer header, and the pieces of a PKCE login. Tokens and
// codes never appear in its errors or logs.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "helper/json.h"
#include "net/http_types.h"
#include "runtime/clock.h"
#include "runtime/task.h"

namespace contacts {

// The login is no longer valid: refresh refused, expired without refresh
// token, or a bearer error answer.
class OAuthAuthorizationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct OAuthCredentials {
  std::string accessToken;
  std::optional<std::string> refreshToken;
  std::optional<std::string> idToken;
  std::optional<std::string> tokenEndpoint;
  std::vector<std::string> scopes;
  std::optional<std::int64_t> expiration;  // ms since the epoch

  // Keys in the stored order.
  Json toJson() const;
  // None when the text is no credentials JSON.
  static std::optional<OAuthCredentials> fromJson(const std::string& text);
  // From a token endpoint's answer sent at `requestTime`: expiry is that
  // time plus "expires_in" (whole seconds, also as text) minus 10 s; none
  // when it is missing or no such number that fits (logged). Throws when no
  // access token came.
  static OAuthCredentials fromTokenAnswer(const Json& answer, rt::TimePoint requestTime,
                                          const std::string& tokenEndpoint, const std::vector<std::string>& scopes);
  bool isExpired(rt::TimePoint now) const;
};

class OAuthClient {
 public:
  using RefreshedFn = std::function<void(const OAuthCredentials&)>;
  OAuthClient(OAuthCredentials credentials, std::string clientId, RefreshedFn onRefreshed)
      : credentials_(std::move(credentials)), clientId_(std::move(clientId)), onRefreshed_(std::move(onRefreshed)) {}

  // Refreshes expired credentials, then sends with the bearer token.
  // Throws OAuthAuthorizationError or net::HttpError.
  rt::Task<net::HttpResponse> send(net::HttpRequest request);
  const OAuthCredentials& credentials() const { return credentials_; }

 private:
  rt::Task<void> refresh();
  OAuthCredentials credentials_;
  std::string clientId_;
  RefreshedFn onRefreshed_;
};

// POSTs a form to a token endpoint: the decoded object of a 200 answer;
// otherwise throws OAuthAuthorizationError naming the status and the
// answer's "error" value (never the body).
rt::Task<Json> requestTokens(std::string endpoint, std::vector<std::pair<std::string, std::string>> fields);

// Base64url without padding of `bytes` random bytes (RAND_bytes).
std::string randomUrlSafe(std::size_t bytes);
// The S256 challenge of a PKCE verifier.
std::string pkceChallenge(const std::string& verifier);

}  // namespace contacts
