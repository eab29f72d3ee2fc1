#pragma once
// Which certificates the program trusts for TLS: the system's roots plus
// the maker's root certificate, read from the assets when the file is there.
//
// The file's path is the default below, unless the environment variable
// SOFTPHONE_MAKER_ROOT_CERT names another (tests point it at their own CA).
// The file may hold several PEM certificates; all of them are trusted.
#include <openssl/ssl.h>

#include <filesystem>
#include <string>
#include <vector>

namespace net {

inline constexpr const char* kMakerRootCertEnv = "SOFTPHONE_MAKER_ROOT_CERT";

// <assets>/certificates/maker_root_ca.pem
std::filesystem::path defaultMakerRootCertificatePath();
// The override of the environment, else the default.
std::filesystem::path makerRootCertificatePath();

// The outcome of adding the maker's root to one TLS context.
struct TrustNote {
  enum class Kind { added, missing, unreadable } kind = Kind::missing;
  std::string path;
  int certificates = 0;
  std::string detail;
};

// Adds the certificates of the maker's root file to the context's store
// (on top of the system roots the context already has). A missing or
// broken file adds nothing: the system roots alone are trusted then.
TrustNote addMakerRootToContext(SSL_CTX* context, const std::filesystem::path& file);

}  // namespace net
