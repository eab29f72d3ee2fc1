#pragma once
// A SIP, SIPS or tel URI: parsed from peer, user or stored text and printed
// back for the SIP engine, storage and messages between workers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "helper/identity_params.h"
#include "helper/json.h"
#include "pj/types/encode_decode.h"
#include "pj/types/param_map.h"

namespace pj {

enum class Scheme { sip, sips, tel };

struct SchemeExtension {
  static const char* name(Scheme scheme);
};

// Fields are public and writable: call handling resets host, port and
// parameters of a dialled URI in place. There is deliberately no value
// equality; compare toString() or userAtHost().
class SipUri {
 public:
  Scheme scheme = Scheme::sip;
  std::optional<std::string> user;      // percent-decoded
  std::optional<std::string> password;  // percent-decoded
  std::optional<std::string> host;      // as written; IPv6 keeps its brackets
  std::optional<int64_t> port;
  ParamMap userParams;  // for a tel URI without host: the URI's parameters
  ParamMap uriParams;
  ParamMap headers;

  SipUri() = default;
  // Parses the text; throws UriDecodeError when a decoded part is malformed.
  explicit SipUri(std::string_view text);

  // The URI for a typed or pasted target; identity may be null.
  static SipUri fromUserInput(std::string_view input, const helper::IdentityParams* identity,
                              bool skipCheck = false);
  // None when the map has no text under "uriString".
  static std::optional<SipUri> fromJson(const Json& map);
  Json toJson() const;

  std::string toString() const;
  // Percent-encoded user, "@" when both are present, host.
  std::string userAtHost() const;
  std::string puiName() const;
  // The user shortened to its first character and "*", with a hash of
  // userAtHost, so log lines can be matched without showing the number.
  std::string toLog() const;

  static std::string writeParams(const ParamMap& map, std::string_view delimiter = ";");

  // (cleaned text, whether the text is a phone number); never throws.
  static std::pair<std::optional<std::string>, bool> cleanPhoneNumber(const std::optional<std::string>& text,
                                                                     const helper::IdentityParams* identity,
                                                                     bool skipCheck = false);
  static std::optional<std::string> cleanPhoneNr(const std::optional<std::string>& text,
                                                 const helper::IdentityParams* identity, bool skipCheck);

 private:
  static std::string writeParams(const ParamMap& map, std::string_view delimiter, std::string_view allowed);
};

// Reads ";"- or "&"-separated elements into the map (name=value, or a name
// alone with a null value); throws UriDecodeError.
void readParams(const std::vector<std::string>& elements, ParamMap& map);

}  // namespace pj
