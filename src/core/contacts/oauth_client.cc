/*
 * Sends HTTP requests with a bearer token and renews that token when its time is up. send() first
 * calls refresh() for expired credentials; refresh() posts the refresh token through
 * requestTokens(), reads the answer with fromTokenAnswer(), replaces the held credentials and then
 * tells the owner through the callback. toJson() and fromJson() turn credentials into text and
 * back. The login that obtains the first credentials uses the same requestTokens() and
 * fromTokenAnswer(), with randomUrlSafe() and pkceChallenge() for its one-time values.
 */
#include "contacts/oauth_client.h"

#include <glib.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdint>

#include "helper/json_helper.h"
#include "logging/logger.h"
#include "net/http_client.h"
#include "net/query_encoding.h"

namespace contacts {
namespace {

const logging::Logger kLog("OAuthClient");

// Standard base64 with "+" and "/" exchanged for "-" and "_" and the padding cut: 16 bytes give 24
// characters ending in "==", so 22 remain; 32 bytes give 43.
std::string base64Url(const unsigned char* data, std::size_t size) {
  gchar* encoded = g_base64_encode(data, size);
  std::string text(encoded);
  g_free(encoded);
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

std::optional<std::string> optionalText(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Json orNull(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

std::int64_t epochMs(rt::TimePoint time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

std::vector<std::string> splitBlanks(const std::string& text) {
  std::vector<std::string> parts;
  std::string part;
  // The added blank flushes the last word. Runs of blanks make no empty parts: "a  b" gives "a"
  // and "b".
  for (char c : text + " ") {
    if (c == ' ') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  return parts;
}

std::string joinBlanks(const std::vector<std::string>& parts) {
  std::string text;
  for (const auto& p : parts) text += (text.empty() ? "" : " ") + p;
  return text;
}

// A bearer challenge with an "error" parameter.
bool isBearerError(const net::HttpResponse& response) {
  auto challenge = response.header("www-authenticate");
  if (!challenge) return false;
  std::string lower = *challenge;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Compared in lower case because scheme names ignore case. A 401 with a plain "Bearer" challenge
  // and no error parameter does not count as a refused token.
  return lower.rfind("bearer", 0) == 0 && lower.find("error=") != std::string::npos;
}

}  // namespace

Json OAuthCredentials::toJson() const {
  Json json = Json::object();
  json["accessToken"] = accessToken;
  json["refreshToken"] = orNull(refreshToken);
  json["idToken"] = orNull(idToken);
  json["tokenEndpoint"] = orNull(tokenEndpoint);
  json["scopes"] = scopes;
  json["expiration"] = expiration ? Json(*expiration) : Json(nullptr);
  return json;
}

std::optional<OAuthCredentials> OAuthCredentials::fromJson(const std::string& text) {
  Json json = helper::decodeJson(text).value_or(Json());
  if (!json.is_object()) return std::nullopt;
  // Only the access token is required; another field that is missing or of the wrong type is left
  // out and the rest is still used.
  auto access = optionalText(json, "accessToken");
  if (!access) return std::nullopt;
  OAuthCredentials c;
  c.accessToken = *access;
  c.refreshToken = optionalText(json, "refreshToken");
  c.idToken = optionalText(json, "idToken");
  c.tokenEndpoint = optionalText(json, "tokenEndpoint");
  if (auto scopes = json.find("scopes"); scopes != json.end() && scopes->is_array()) {
    for (const auto& s : *scopes) {
      if (s.is_string()) c.scopes.push_back(s.get<std::string>());
    }
  }
  if (auto exp = json.find("expiration"); exp != json.end() && exp->is_number()) c.expiration = exp->get<std::int64_t>();
  return c;
}

OAuthCredentials OAuthCredentials::fromTokenAnswer(const Json& answer, rt::TimePoint requestTime,
                                                   const std::string& tokenEndpoint,
                                                   const std::vector<std::string>& scopes) {
  auto access = optionalText(answer, "access_token");
  if (!access || access->empty()) throw OAuthAuthorizationError("token answer without access_token");
  OAuthCredentials c;
  c.accessToken = *access;
  c.refreshToken = optionalText(answer, "refresh_token");
  // An empty refresh token counts as none, so that refresh() keeps the earlier one instead of
  // replacing it by nothing.
  if (c.refreshToken && c.refreshToken->empty()) c.refreshToken.reset();
  c.idToken = optionalText(answer, "id_token");
  c.tokenEndpoint = tokenEndpoint;
  auto granted = optionalText(answer, "scope");
  // OAuth lets the server leave out "scope" when it granted what was asked for.
  c.scopes = granted ? splitBlanks(*granted) : scopes;
  if (auto expires = answer.find("expires_in"); expires != answer.end()) {
    // Seconds that do not fit the expiry in milliseconds are no lifetime:
    // left out (logged), as a missing one is.
    const std::int64_t start = epochMs(requestTime);
    const std::optional<std::int64_t> seconds = helper::jsonInteger<std::int64_t>(*expires, true);
    // The two limits keep start + seconds * 1000 between zero and INT64_MAX, so the sum below
    // cannot overflow.
    if (seconds && *seconds >= -start / 1000 && *seconds <= (INT64_MAX - start) / 1000) {
      // Sent at 1,000,000 ms with an expires_in of 3600, this gives 1,000,000 + 3,600,000 - 10,000
      // = 4,590,000 ms.
      c.expiration = start + *seconds * 1000 - 10000;
    } else if (!expires->is_null()) {
      kLog.info("token answer's expires_in is no lifetime, left out");
    }
  }
  return c;
}

// Credentials without an expiration never expire by the clock; only a refused request shows that
// they are no longer good.
bool OAuthCredentials::isExpired(rt::TimePoint now) const { return expiration && epochMs(now) >= *expiration; }

rt::Task<Json> requestTokens(std::string endpoint, std::vector<std::pair<std::string, std::string>> fields) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(endpoint);
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.headers.emplace_back("Accept", "application/json");
  request.body = net::encodeForm(fields);
  auto sending = net::HttpClient::send(request);
  net::HttpResponse response = co_await sending;
  // Decoded whatever the status, because a refusal carries its reason in the body. A body that is
  // no JSON object ends as "error=null".
  Json answer = helper::decodeJson(response.body).value_or(Json());
  if (response.statusCode == 200 && answer.is_object()) co_return answer;
  std::string error = "null";
  if (answer.is_object()) error = optionalText(answer, "error").value_or("null");
  throw OAuthAuthorizationError("token request failed statusCode=" + std::to_string(response.statusCode) +
                                " error=" + error);
}

rt::Task<void> OAuthClient::refresh() {
  if (!credentials_.refreshToken) throw OAuthAuthorizationError("credentials expired without refresh token");
  if (!credentials_.tokenEndpoint) throw OAuthAuthorizationError("credentials without token endpoint");
  std::vector<std::pair<std::string, std::string>> fields{{"grant_type", "refresh_token"},
                                                          {"refresh_token", *credentials_.refreshToken}};
  if (!credentials_.scopes.empty()) fields.emplace_back("scope", joinBlanks(credentials_.scopes));
  fields.emplace_back("client_id", clientId_);
  // Taken before the request goes out: the time spent waiting for the answer then shortens the
  // lifetime and never extends it.
  rt::TimePoint sent = rt::now();
  auto requesting = requestTokens(*credentials_.tokenEndpoint, fields);
  Json answer = co_await requesting;
  OAuthCredentials fresh = OAuthCredentials::fromTokenAnswer(answer, sent, *credentials_.tokenEndpoint, credentials_.scopes);
  // The answer may come without a new refresh token; the old one then stays in use, or the next
  // expiry would end the login.
  if (!fresh.refreshToken) fresh.refreshToken = credentials_.refreshToken;
  credentials_ = std::move(fresh);
  // Called last, so the owner sees the complete new credentials, including a refresh token carried
  // over.
  if (onRefreshed_) onRefreshed_(credentials_);
}

rt::Task<net::HttpResponse> OAuthClient::send(net::HttpRequest request) {
  if (credentials_.isExpired(rt::now())) {
    auto refreshing = refresh();
    co_await refreshing;
  }
  request.headers.emplace_back("authorization", "Bearer " + credentials_.accessToken);
  auto sending = net::HttpClient::send(request);
  net::HttpResponse response = co_await sending;
  // Any other answer, also a 401 without a bearer error, goes back to the caller, who judges the
  // status.
  if (response.statusCode == 401 && isBearerError(response)) {
    throw OAuthAuthorizationError("access token refused");
  }
  co_return response;
}

std::string randomUrlSafe(std::size_t bytes) {
  std::vector<unsigned char> data(bytes);
  if (RAND_bytes(data.data(), static_cast<int>(data.size())) != 1) throw std::runtime_error("no random bytes");
  return base64Url(data.data(), data.size());
}

std::string pkceChallenge(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // PKCE hashes the verifier's text as it is sent, not the bytes it was made from. The 32 byte
  // digest becomes 43 characters.
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64Url(digest, sizeof digest);
}

}  // namespace contacts
