/*
 * Resolves each directory address when it is asked for: a variable of the environment wins over
 * the built-in default, and nothing is cached, so a change to the environment shows at the next
 * call. Trailing slashes are cut before a path is joined, so an override may end in one or not.
 */
#include "contacts/directory_addresses.h"

#include <cstdlib>

#include "provisioning/service_settings.h"

#ifndef SOFTPHONE_GOOGLE_CLIENT_ID
#define SOFTPHONE_GOOGLE_CLIENT_ID "00000000000-placeholderplaceholderplaceholde.apps.googleusercontent.com"
#endif

#ifndef SOFTPHONE_MS_CLIENT_ID
#define SOFTPHONE_MS_CLIENT_ID "00000000-0000-0000-0000-000000000000"
#endif

namespace contacts {
namespace {

std::string setting(const char* env, std::string dflt) {
  const char* value = std::getenv(env);
  // A variable set to nothing counts as unset.
  if (value && *value) return value;
  return dflt;
}

std::string withoutTrailingSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

std::string googleClientId() { return SOFTPHONE_GOOGLE_CLIENT_ID; }

std::string googleDeviceCodeUri() {
  return setting(kGoogleDeviceCodeUrlEnv, "https://oauth2.googleapis.com/device/code");
}

std::string googleTokenUri() {
  // The default is built before the variable is looked at, so makerProxyDomain is asked even when
  // an override is set.
  return withoutTrailingSlash(setting(kGoogleTokenProxyEnv, "https://oauth." + provisioning::makerProxyDomain())) +
         "/google/token";
}

std::string peopleApiBase() {
  return withoutTrailingSlash(setting(kPeopleApiUrlEnv, "https://people.googleapis.com")) + "/";
}

std::string microsoftClientId() { return SOFTPHONE_MS_CLIENT_ID; }

namespace {
std::string microsoftLogin() {
  return withoutTrailingSlash(setting(kMicrosoftLoginUrlEnv, "https://login.microsoftonline.com"));
}
}  // namespace

std::string microsoftAuthorizeUri() { return microsoftLogin() + "/common/oauth2/v2.0/authorize"; }

std::string microsoftTokenUri() { return microsoftLogin() + "/common/oauth2/v2.0/token"; }

std::string graphBase() { return withoutTrailingSlash(setting(kGraphUrlEnv, "https://graph.microsoft.com")); }

}  // namespace contacts
