#pragma once
// Name resolution of the engine: the DNS servers a "register" asks for, and
// a hosts file of its own for tests (the environment variable
// SOFTPHONE_SIP_HOSTS_FILE names it; the system's files are never touched).
#include <string>
#include <vector>

#include <linphone/core.h>

namespace pjw {

inline constexpr const char* kHostsFileEnv = "SOFTPHONE_SIP_HOSTS_FILE";

// The "nameserver" entries of a resolv.conf text, in order.
std::vector<std::string> nameserversOf(const std::string& resolvConf);

// The servers to use: none means the system's. With an additional server,
// the system's servers (when wanted) come first, then the additional one.
std::vector<std::string> dnsServers(const std::string& additionalServer, bool useSystemDns,
                                    const std::vector<std::string>& systemServers);

// Applies the servers of a "register" to the core.
void applyDnsServers(LinphoneCore* core, const std::string& additionalServer, bool useSystemDns);
// Points the core's resolver at the hosts file of the environment, if set.
void applyUserHostsFile(LinphoneCore* core);

}  // namespace pjw
