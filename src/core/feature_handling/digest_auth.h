#pragma once
// HTTP Digest authentication as the PBX web API speaks it: MD5, qop "auth",
// a nonce count per nonce kept for the whole process (the 42 most recently
// used nonces), the path alone as the digest uri.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace feature_handling {

using Challenge = std::map<std::string, std::string>;

// The parameters of a "WWW-Authenticate: Digest ..." value by the auth-param
// grammar: names in lower case; values a token (with "=" allowed, for
// unquoted Base64) or a quoted string (commas kept, backslash escapes
// resolved). From a list of qop values "auth" is
// taken. Malformed parts end the parsing; what came before is kept.
Challenge parseDigestChallenge(std::string_view header);

// "/function" of "https://host:port/function?query".
std::string urlPath(std::string_view url);

// Lower-case hexadecimal MD5 of the UTF-8 bytes.
std::string md5Hex(std::string_view text);

class DigestAuth {
 public:
  static constexpr std::size_t kRememberedNonces = 42;

  DigestAuth(std::string user, std::string password, Challenge challenge)
      : user_(std::move(user)), password_(std::move(password)), challenge_(std::move(challenge)) {}

  // The "Authorization" value for a GET of `url`; counts one use of the nonce.
  std::string authorizationFor(std::string_view url) const;

  const Challenge& challenge() const { return challenge_; }

 private:
  std::string value(const char* name) const;

  std::string user_;
  std::string password_;
  Challenge challenge_;
};

}  // namespace feature_handling
