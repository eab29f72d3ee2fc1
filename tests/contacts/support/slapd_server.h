#pragma once
// A real OpenLDAP server for tests and benchmarks: slapd started on
// 127.0.0.1 with a configuration in the caller's folder (back_mdb, the
// schemas core, cosine and inetorgperson plus a small one for "company" and
// "ipPhone"), its data loaded by slapadd, a plain and an LDAPS listener.
//
// Two databases: "dc=example,dc=org" without size limit and "dc=limited,dc=org"
// with "sizelimit 5". Both have the manager "cn=admin,<suffix>" with the
// password "secret".
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "https_test_server.h"

namespace ldaptest {

inline constexpr const char* kSuffix = "dc=example,dc=org";
inline constexpr const char* kLimitedSuffix = "dc=limited,dc=org";

class SlapdServer {
 public:
  // `ldif` is loaded with slapadd (entries of both databases, parents
  // first); `tls` is the LDAPS certificate.
  SlapdServer(std::filesystem::path dir, const std::string& ldif, const nettest::IssuedCert& tls);
  ~SlapdServer();
  SlapdServer(const SlapdServer&) = delete;
  SlapdServer& operator=(const SlapdServer&) = delete;

  int port() const { return port_; }
  int tlsPort() const { return tlsPort_; }
  // SIGSTOP and SIGCONT: a server that stops answering.
  void pause();
  void resume();

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  int tlsPort_ = 0;
};

// The LDIF of the two suffix entries and their "ou=people" containers.
std::string baseLdif();
// A person entry under "ou=people,<suffix>"; `extra` holds further
// "name: value" lines.
std::string personLdif(const std::string& suffix, const std::string& cn, const std::string& extra = "");

}  // namespace ldaptest
