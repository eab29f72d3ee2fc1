#pragma once
// No name that is not a valid host name reaches a resolver: at most 253
// characters, labels of 1 to 63 letters, digits, '-' or '_' (the labels of
// SRV names), or an IP address. A URI with a 2,000-character user part made
// the stack ask the system's resolver for a name of over a thousand
// characters. belle-sip's resolve calls (from belle-sip and liblinphone)
// and getaddrinfo are redirected (redirects/redirected_calls.h); such a name fails at once,
// as a name without an address does.
#include <functional>
#include <string>
#include <string_view>

namespace pjw {

bool isResolvableName(std::string_view name);

// True once redirected; `refused` is told each name refused.
bool installResolverNameCheck(std::function<void(const std::string& name)> refused);

}  // namespace pjw
