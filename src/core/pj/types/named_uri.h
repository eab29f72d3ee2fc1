#pragma once
// A SIP name-addr: optional display name, a URI and the header parameters
// behind it (tag and the like), as in From, To, Contact and Referred-By.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helper/identity_params.h"
#include "helper/json.h"
#include "pj/types/generic_uri.h"
#include "pj/types/param_map.h"
#include "pj/types/sip_uri.h"

namespace pj {

class NamedUri {
 public:
  std::optional<std::string> displayName;  // unquoted, unescaped; never blank
  std::optional<SipUri> uri;               // sip, sips and tel
  std::optional<GenericUri> genericUri;    // any other scheme
  ParamMap params;

  NamedUri() = default;
  // A typed or dialled target.
  NamedUri(std::string_view text, const helper::IdentityParams* identity, bool skipCheck = false);
  static NamedUri fromSipUri(SipUri uri);

  // One name-addr, or none when the text holds no URI (logged unless
  // mayFail). Throws UriDecodeError for malformed percent-encoding.
  static std::optional<NamedUri> parse1(std::string_view text, bool mayFail = false);
  // All comma-separated name-addrs of one header value.
  static std::vector<NamedUri> parseString(std::string_view text);
  static std::vector<NamedUri> parseList(const std::vector<std::string>& texts);
  // Throws std::invalid_argument when there is no parsable "uriString".
  static NamedUri fromJson(const Json& map);
  NamedUri clone() const { return fromJson(toJson()); }

  Json toJson() const;
  std::string toStringBuffer(bool forceBrackets) const;
  std::string toString() const { return toStringBuffer(false); }
  // Quote and backslash escaped; control characters become blanks so a
  // display name can never break a header line.
  std::optional<std::string> escapedDisplayName() const;

  std::string puiName() const;
  std::string simplePuiNr() const;
  std::vector<std::string> puiNameAndNr() const;
  bool presentationAllowed() const;

  bool operator==(const NamedUri& other) const { return toString() == other.toString(); }

  // Parsing steps, public for tests.
  static std::pair<std::optional<std::string>, std::string> parseName(std::string_view s);
  static std::pair<std::optional<NamedUri>, std::string> parseUri(std::string_view s);
  static long getSchemeStart(std::string_view s);
  static long findEndOfQuotedName(std::string_view s);
  static std::string parseParameters(std::string_view s, ParamMap& map);

 private:
  std::string uriText() const;
};

}  // namespace pj

template <>
struct std::hash<pj::NamedUri> {
  size_t operator()(const pj::NamedUri& value) const { return std::hash<std::string>{}(value.toString()); }
};
