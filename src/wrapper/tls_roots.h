#pragma once
// The certificates the engine trusts for TLS: the system's roots plus the
// maker's root certificate, the same file the application's HTTPS client
// trusts, plus the account's own certificate file when one is given.
#include <string>
#include <vector>

namespace pjw {

// Names another maker's root file (tests point it at their own CA).
inline constexpr const char* kMakerRootCertEnv = "SOFTPHONE_MAKER_ROOT_CERT";

// The environment's override, else <assets>/certificates/maker_root_ca.pem.
// The engine does not link the application core, so this repeats the rule
// of net::makerRootCertificatePath (src/core/net/tls_trust.h); the two must
// name the same file.
std::string makerRootCertificatePath();

// The PEM certificate blocks of a text, each with its BEGIN and END lines;
// anything between them is dropped.
std::vector<std::string> pemCertificates(const std::string& text);

struct TrustedRoots {
  std::string pem;                    // every trusted certificate, one after the other
  std::vector<std::string> problems;  // files that exist but gave no certificate
};

// The system bundle, the maker's root (a missing file adds nothing: the
// system roots alone are trusted then) and `accountCertificate` (empty for
// none).
TrustedRoots trustedRoots(const std::string& accountCertificate);

}  // namespace pjw
