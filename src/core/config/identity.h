#pragma once
// The SIP account section ("identity"): what the SIP worker registers with,
// what number analysis and the PBX web API read.
#include "config/stored_type.h"
#include <optional>
#include <string>
#include <utility>

#include "config/enum_names.h"
#include "config/retry_object.h"
#include "config/section.h"
#include "helper/identity_params.h"

enum class DtmfMethod { rtpPayload, inband, sipInfo };

template <>
struct EnumInfo<DtmfMethod> {
  static constexpr std::string_view typeName = "DtmfMethod";
  static constexpr std::array<std::string_view, 3> names{"rtpPayload", "inband", "sipInfo"};
};

enum class UseIp6 { preferV6, preferV4, disableV6, v6Only, noPreference };

template <>
struct EnumInfo<UseIp6> {
  static constexpr std::string_view typeName = "UseIp6";
  static constexpr std::array<std::string_view, 5> names{"preferV6", "preferV4", "disableV6", "v6Only",
                                                         "noPreference"};
};

// The maker's STUN service.
inline constexpr const char* kDefaultStunServer = "stun.tovrandel.de:3478";

class Identity : public Section<Identity> {
 public:
  static constexpr const char* kInnerMapName = "identity";
  static const FieldTable<Identity>& fields();

  // Fields in declaration order (the order of their stored numbers).
  std::string username;
  std::string password;
  std::string domain;
  std::string displayName;
  int port = 5060;
  bool secure = true;  // TLS when set, TCP otherwise
  std::string extension;
  std::string apiPassword;
  std::optional<std::string> vmb = "";
  std::optional<std::string> stunServer = kDefaultStunServer;
  std::optional<std::string> certificatePath = "";
  std::optional<DtmfMethod> dtmfMethod = DtmfMethod::rtpPayload;
  std::optional<std::string> countryCode = "DE";
  std::optional<std::string> areaCode = "";
  std::optional<UseIp6> useIp6 = UseIp6::noPreference;
  std::optional<bool> useIce = false;
  std::optional<RetryObject> subscriptionHandling = RetryObject();
  std::optional<RetryObject> registrationHandling = RetryObject();
  std::optional<std::string> additionalDNSServer = "";
  std::optional<bool> useSystemDns = false;
  std::optional<bool> useTurn = false;
  std::optional<bool> useStun = false;

  // None for null; otherwise a default identity filled from the map.
  static std::optional<Identity> fromJson(const Json& map);

  // A domain and a user name are set.
  bool valid() const { return !domain.empty() && !username.empty(); }
  // The PBX user whose feature state the monitors watch.
  std::string getExtensionUser() const { return extension.empty() ? username : extension; }
  // (user, password) for the PBX web API.
  std::pair<std::string, std::string> getApiCredentials() const;

  // The retry policies, the default policy where the record holds none.
  RetryObject subscriptionPolicy() const { return subscriptionHandling.value_or(RetryObject()); }
  RetryObject registrationPolicy() const { return registrationHandling.value_or(RetryObject()); }

  // The fields that number handling and address building read.
  helper::IdentityParams params() const;
};

// Stored type ids (fixed forever).
STORED_TYPE(DtmfMethod, 21)
STORED_TYPE(UseIp6, 31)
STORED_TYPE(Identity, 1)
