#pragma once
// Kamailio on 127.0.0.1 at a PBX domain of a test proxy domain
// (SOFTPHONE_MAKER_PROXY_DOMAIN) that the engine resolves through a hosts
// file of its own (SOFTPHONE_SIP_HOSTS_FILE). One per test suite.
#include <cstdlib>
#include <fstream>
#include <string>

#include "config/identity.h"
#include "sip_peers.h"
#include "temp_home.h"

struct MakerDomainPeers {
  static constexpr const char* kProxyDomain = "softphone.test";
  static constexpr const char* kDomain = "s0123456789.pbx.softphone.test";

  TempDir dir;
  Kamailio kamailio{dir.path()};

  MakerDomainPeers() {
    const auto hosts = dir.path() / "hosts";
    std::ofstream(hosts) << "127.0.0.1 " << kDomain << "\n";
    setenv("SOFTPHONE_MAKER_PROXY_DOMAIN", kProxyDomain, 1);
    setenv("SOFTPHONE_SIP_HOSTS_FILE", hosts.c_str(), 1);
  }
  ~MakerDomainPeers() {
    unsetenv("SOFTPHONE_MAKER_PROXY_DOMAIN");
    unsetenv("SOFTPHONE_SIP_HOSTS_FILE");
  }

  // The account of `user` at the kamailio on `port`, at the test PBX domain
  // over UDP, with the test password.
  static Identity identityAt(const std::string& user, int port) {
    Identity identity;
    identity.username = user;
    identity.password = Kamailio::kPassword;
    identity.domain = kDomain;
    identity.port = port;
    identity.secure = false;
    return identity;
  }
};
