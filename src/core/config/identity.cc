/*
 * Ties the SIP account's members to their document names and stored numbers, and derives the web
 * API login and the number handling parameters from them. A partial map still gives a complete
 * identity, since fromJson starts from the defaults and overwrites only what the map names.
 */
#include "config/identity.h"

// List position and stored number are independent: displayName comes first but has number 3, and
// useStun (21) stands before useTurn (20).
const FieldTable<Identity>& Identity::fields() {
  // Accessor order; the retry policies read as the default policy when a
  // stored identity lacks them, since the SIP side needs both.
  static const FieldTable<Identity> table{
      field("displayName", &Identity::displayName).storedAs(3),
      field("username", &Identity::username).storedAs(0),
      field("password", &Identity::password).storedAs(1),
      field("domain", &Identity::domain).storedAs(2),
      field("port", &Identity::port).storedAs(4),
      field("secure", &Identity::secure).storedAs(5),
      field("extension", &Identity::extension).storedAs(6),
      field("apiPassword", &Identity::apiPassword).storedAs(7),
      field("vmb", &Identity::vmb).storedAs(8),
      field("stunServer", &Identity::stunServer).storedAs(9),
      field("certificatePath", &Identity::certificatePath).storedAs(10),
      field("dtmfMethod", &Identity::dtmfMethod).storedAs(11),
      field("countryCode", &Identity::countryCode).storedAs(12),
      field("areaCode", &Identity::areaCode).storedAs(13),
      field("subscriptionHandling", &Identity::subscriptionHandling).defaultWhenAbsent().storedAs(16),
      field("registrationHandling", &Identity::registrationHandling).defaultWhenAbsent().storedAs(17),
      field("useIp6", &Identity::useIp6).storedAs(14),
      field("useIce", &Identity::useIce).storedAs(15),
      field("additionalDNSServer", &Identity::additionalDNSServer).storedAs(18),
      field("useSystemDns", &Identity::useSystemDns).storedAs(19),
      field("useStun", &Identity::useStun).storedAs(21),
      field("useTurn", &Identity::useTurn).storedAs(20),
  };
  return table;
}

// No value means null input only: {} gives an identity with all defaults, for which valid() is
// false, and a wrong shape raises ConfigFormatError.
std::optional<Identity> Identity::fromJson(const Json& map) {
  if (map.is_null()) return std::nullopt;
  Identity identity;
  identity.fillFromMap(map);
  return identity;
}

std::pair<std::string, std::string> Identity::getApiCredentials() const {
  // The pair is never mixed: extension "200" with an empty apiPassword gives username and
  // password.
  if (!extension.empty() && !apiPassword.empty()) return {extension, apiPassword};
  return {username, password};
}

helper::IdentityParams Identity::params() const {
  // Neither password nor apiPassword is copied.
  helper::IdentityParams p;
  p.username = username;
  p.domain = domain;
  p.displayName = displayName;
  p.extension = extension;
  p.port = port;
  p.secure = secure;
  p.countryCode = countryCode;
  p.areaCode = areaCode;
  return p;
}
