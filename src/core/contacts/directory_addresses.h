#pragma once
// Where the Google and Microsoft directories and their logins are. The
// addresses are settings with built-in defaults (tests point them at local
// servers through the environment); the client ids are build settings
// (SOFTPHONE_GOOGLE_CLIENT_ID, SOFTPHONE_MS_CLIENT_ID) whose defaults are
// placeholders.
#include <string>

namespace contacts {

inline constexpr const char* kGoogleDeviceCodeUrlEnv = "SOFTPHONE_GOOGLE_DEVICE_CODE_URL";
inline constexpr const char* kGoogleTokenProxyEnv = "SOFTPHONE_GOOGLE_TOKEN_PROXY";
inline constexpr const char* kPeopleApiUrlEnv = "SOFTPHONE_PEOPLE_API_URL";
inline constexpr const char* kMicrosoftLoginUrlEnv = "SOFTPHONE_MS_LOGIN_URL";
inline constexpr const char* kGraphUrlEnv = "SOFTPHONE_GRAPH_URL";

std::string googleClientId();
// Google's device-authorization endpoint.
std::string googleDeviceCodeUri();
// The maker's token proxy: "https://<host>:<port>" + "/google/token".
std::string googleTokenUri();
// The People API base, ending in "/".
std::string peopleApiBase();

std::string microsoftClientId();
// The Microsoft identity platform: ".../common/oauth2/v2.0/authorize" and "/token".
std::string microsoftAuthorizeUri();
std::string microsoftTokenUri();
// The Microsoft Graph base, without a trailing "/".
std::string graphBase();

}  // namespace contacts
