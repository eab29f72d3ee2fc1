#pragma once
// Keeps secrets out of log lines. Log lines end up in files that users send
// to support, so values whose key names a password, token, secret,
// credential, API key, cookie or authorization (or is a "pwd") are replaced
// by "***" before a line is printed, kept or written. Recognised forms:
//   "password": "x"   'token': 'x'   password=x   password: x   api_key=x
//   "password": {...} and "pwd": [...] (the whole map or list)
//   {\"password\":\"x\"} (JSON written inside a JSON string, also two and
//     more strings deep), JSON keys whose letters are written as escapes,
//   %22password%22%3A%22x%22 (URL-encoded JSON)
//   password: |  (YAML block values, and values on the deeper indented lines below)
//   <password>x</password>   <password><![CDATA[x]]></password>
//   <password><value>x</value><!-- c --></password> (all up to the closing tag)
//   <t:Password type="...">x</t:Password>   <account password="x"/>
//   Authorization: Digest ...   Proxy-Authorization, Cookie, Set-Cookie: the
//     rest of the line and its folded continuation lines (in a JSON string:
//     up to its end or an escaped line break)
//   https://user:x@host, sip:user:x@host (the password of a URI's user info)
// Other text is left alone; the check is linear in the line's length.
#include <string>
#include <string_view>

namespace logging {

inline constexpr const char* kMaskedSecret = "***";
// What the configuration writes in place of a secret in the XML it logs; a
// value that is exactly this is already hidden and stays as it is.
inline constexpr const char* kHiddenSecret = "XXXXXX";

std::string maskSecrets(const std::string& text);

// Whether a key or element name names a secret (any case): it contains
// password, passwd, pwd, passphrase, secret, token, credential, apikey,
// api_key, api-key, authorization or cookie.
bool isSecretName(std::string_view name);

}  // namespace logging
