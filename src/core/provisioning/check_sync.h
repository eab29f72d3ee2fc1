#pragma once
// The check-sync notice: a PBX (or any SIP peer) sends an unsolicited NOTIFY
// with Event "check-sync" whose body may ask for new configuration data or
// for re-registration. This file decides what a notice asks for; the
// caller runs provisioning, fetches the URL or re-registers.
//
// Body: <notifySync><checkSync><dataAvailable>true</dataAvailable>
//       <url>https://...</url></checkSync><reregister/></notifySync>
//
// Decision table (first matching row):
//   empty body                                  -> provision with stored credentials; no re-register
//   not XML                                     -> nothing; no re-register
//   dataAvailable "true", stored user or password -> provision with stored credentials; no re-register
//   dataAvailable "true", no url / empty url    -> nothing; no re-register
//   dataAvailable "true", url allowed           -> fetch the url (on failure: provision with
//                                                  stored credentials); no re-register
//   dataAvailable "true", url not allowed       -> nothing; no re-register
//   reregister present                          -> re-register
//   otherwise                                   -> nothing; no re-register
//
// Since any SIP peer can send the notice, a URL is fetched only over HTTPS
// from the provisioning service's host or the registered PBX domain, without
// following redirects; any other URL is refused and nothing is stored.
#include <optional>
#include <string>

#include "net/http_types.h"

namespace provisioning {

struct CheckSyncNotice {
  // Text of the one "/notifySync/checkSync/dataAvailable" element (trimmed);
  // none when there is no such element or more than one.
  std::optional<std::string> dataAvailable;
  // Text of the first "/notifySync/checkSync/url" element (trimmed).
  std::optional<std::string> url;
  // True when "/notifySync/reregister" is present.
  bool reregister = false;
};

// None when the body is not well-formed XML.
std::optional<CheckSyncNotice> parseCheckSyncNotice(const std::string& body);

struct CheckSyncPolicy {
  std::string provisioningHost;
  // The domain of the identity the account is registered with, if any.
  std::optional<std::string> registeredDomain;
};

// An https URL whose host is the provisioning host or the registered domain
// (names compared without case).
bool isAllowedCheckSyncUrl(const std::string& url, const CheckSyncPolicy& policy);
// Such a URL as curl writes back what it read of it: the fetch gets what
// was checked, in one form (curl reads "httpS:/host/x" as the host's
// https URL).
std::optional<std::string> allowedCheckSyncUrl(const std::string& url, const CheckSyncPolicy& policy);

enum class CheckSyncAction { nothing, provisionWithStoredCredentials, fetchUrl };

struct CheckSyncDecision {
  CheckSyncAction action = CheckSyncAction::nothing;
  std::string url;          // for fetchUrl
  bool reregister = false;  // the account re-registers
};

// Applies the table. `hasStoredCredentials`: the stored provisioning section
// has a non-empty user name or a non-empty password. Logs to "provisioning":
// a body that is no XML at FINE, a refused URL at WARNING, a URL fetch (its
// address without query) and a re-register at INFO.
CheckSyncDecision decideCheckSync(const std::string& body, bool hasStoredCredentials, const CheckSyncPolicy& policy);

// The GET of a check-sync URL: no redirects, a time limit.
net::HttpRequest buildCheckSyncRequest(const std::string& url);

}  // namespace provisioning
