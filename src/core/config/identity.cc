#include "config/identity.h"

const FieldTable<Identity>& Identity::fields() {
  // Accessor order; the retry policies read as the default policy when a
  // stored identity lacks them, since the SIP side needs both.
  static const FieldTable<Identity> table{
      field("displayName", &Identity::displayName),
      field("username", &Identity::username),
      field("password", &Identity::password),
      field("domain", &Identity::domain),
      field("port", &Identity::port),
      field("secure", &Identity::secure),
      field("extension", &Identity::extension),
      field("apiPassword", &Identity::apiPassword),
      field("vmb", &Identity::vmb),
      field("stunServer", &Identity::stunServer),
      field("certificatePath", &Identity::certificatePath),
      field("dtmfMethod", &Identity::dtmfMethod),
      field("countryCode", &Identity::countryCode),
      field("areaCode", &Identity::areaCode),
      field("subscriptionHandling", &Identity::subscriptionHandling).defaultWhenAbsent(),
      field("registrationHandling", &Identity::registrationHandling).defaultWhenAbsent(),
      field("useIp6", &Identity::useIp6),
      field("useIce", &Identity::useIce),
      field("additionalDNSServer", &Identity::additionalDNSServer),
      field("useSystemDns", &Identity::useSystemDns),
      field("useStun", &Identity::useStun),
      field("useTurn", &Identity::useTurn),
  };
  return table;
}

std::optional<Identity> Identity::fromJson(const Json& map) {
  if (map.is_null()) return std::nullopt;
  Identity identity;
  identity.fillFromMap(map);
  return identity;
}

std::pair<std::string, std::string> Identity::getApiCredentials() const {
  if (!extension.empty() && !apiPassword.empty()) return {extension, apiPassword};
  return {username, password};
}

helper::IdentityParams Identity::params() const {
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
