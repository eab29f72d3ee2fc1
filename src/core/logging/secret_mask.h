#pragma once
// Keeps secrets out of log lines. Log lines end up in files that users send
// to support, so values whose key names a password, token, secret,
// credential, API key or authorization are replaced by "***" before a line
// is printed, kept or written. Recognised forms:
//   "password": "x"   'token': 'x'   password=x   password: x
//   <password>x</password>
// Other text is left alone; the check is linear in the line's length.
#include <string>

namespace logging {

inline constexpr const char* kMaskedSecret = "***";

std::string maskSecrets(const std::string& text);

}  // namespace logging
