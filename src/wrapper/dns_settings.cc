/*
 * Sets the DNS servers of a core and, separately, its resolver's hosts file. applyDnsServers reads
 * resolv.conf only when an additional server is to join the system's, has dnsServers merge them
 * and gives the core the list.
 */
#include "dns_settings.h"

#include <bctoolbox/list.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

// liblinphone offers the user hosts file of its resolver (belle-sip) only
// through its SAL layer; these two C functions are exported but not in its
// public headers.
extern "C" {
void* linphone_core_get_sal(LinphoneCore* core);
void sal_set_dns_user_hosts_file(void* sal, const char* hostsFile);
}

namespace pjw {

std::vector<std::string> nameserversOf(const std::string& resolvConf) {
  std::vector<std::string> servers;
  std::istringstream lines(resolvConf);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string key, value;
    if (words >> key >> value && key == "nameserver") servers.push_back(value);
  }
  return servers;
}

std::vector<std::string> dnsServers(const std::string& additionalServer, bool useSystemDns,
                                    const std::vector<std::string>& systemServers) {
  // Decides before useSystemDns is looked at: without an additional server even false ends with
  // the system's.
  if (additionalServer.empty()) return {};
  std::vector<std::string> servers;
  if (useSystemDns) servers = systemServers;
  servers.push_back(additionalServer);
  return servers;
}

void applyDnsServers(LinphoneCore* core, const std::string& additionalServer, bool useSystemDns) {
  std::vector<std::string> system;
  if (!additionalServer.empty() && useSystemDns) {
    std::ifstream in("/etc/resolv.conf");
    std::stringstream text;
    // An unreadable file leaves the text empty, so only the additional server is used.
    text << in.rdbuf();
    system = nameserversOf(text.str());
  }
  auto servers = dnsServers(additionalServer, useSystemDns, system);
  if (servers.empty()) {
    linphone_core_set_dns_servers(core, nullptr);  // the system's
    return;
  }
  bctbx_list_t* list = nullptr;
  // The list borrows the strings' memory: servers must stay unchanged until the core has read it.
  for (const auto& server : servers) list = bctbx_list_append(list, const_cast<char*>(server.c_str()));
  linphone_core_set_dns_servers(core, list);  // copies the texts
  bctbx_list_free(list);
}

void applyUserHostsFile(LinphoneCore* core) {
  const char* file = std::getenv(kHostsFileEnv);
  if (file == nullptr || *file == '\0') return;
  if (void* sal = linphone_core_get_sal(core)) sal_set_dns_user_hosts_file(sal, file);
}

}  // namespace pjw
