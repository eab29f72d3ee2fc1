#include "tls_roots.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace pjw {
namespace {

// Debian's bundle of the system's trusted roots.
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
// A root file is a few kilobytes, the system bundle a few hundred; anything
// far larger is not a certificate file.
constexpr std::uintmax_t kMaxFileBytes = 4 * 1024 * 1024;
constexpr const char* kBegin = "-----BEGIN CERTIFICATE-----";
constexpr const char* kEnd = "-----END CERTIFICATE-----";

enum class Read { ok, missing, unreadable };

Read readSmallFile(const std::string& path, std::string& text) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return Read::missing;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxFileBytes) return Read::unreadable;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  if (!in) return Read::unreadable;
  text = out.str();
  return Read::ok;
}

// Adds the certificates of one file; answers how many it held.
int addFile(const std::string& path, TrustedRoots& roots, bool missingIsProblem) {
  std::string text;
  const Read read = readSmallFile(path, text);
  if (read == Read::missing) {
    if (missingIsProblem) roots.problems.push_back("certificate file not found: " + path);
    return 0;
  }
  if (read == Read::unreadable) {
    roots.problems.push_back("certificate file not readable: " + path);
    return 0;
  }
  const auto blocks = pemCertificates(text);
  if (blocks.empty()) roots.problems.push_back("no certificate in file: " + path);
  for (const std::string& block : blocks) roots.pem += block + "\n";
  return static_cast<int>(blocks.size());
}

}  // namespace

std::string makerRootCertificatePath() {
  const char* override = std::getenv(kMakerRootCertEnv);
  if (override != nullptr && *override != '\0') return override;
  return (std::filesystem::path(SOFTPHONE_DEFAULT_ASSETS_DIR) / "certificates" / "maker_root_ca.pem").string();
}

std::vector<std::string> pemCertificates(const std::string& text) {
  std::vector<std::string> blocks;
  std::size_t from = 0;
  while (true) {
    const std::size_t begin = text.find(kBegin, from);
    if (begin == std::string::npos) break;
    const std::size_t end = text.find(kEnd, begin);
    if (end == std::string::npos) break;
    // A BEGIN line without its END is skipped: the block starts at the last
    // BEGIN before the END.
    const std::size_t start = text.rfind(kBegin, end);
    const std::size_t stop = end + std::char_traits<char>::length(kEnd);
    blocks.push_back(text.substr(start, stop - start));
    from = stop;
  }
  return blocks;
}

TrustedRoots trustedRoots(const std::string& accountCertificate) {
  TrustedRoots roots;
  addFile(kSystemBundle, roots, true);
  addFile(makerRootCertificatePath(), roots, false);
  if (!accountCertificate.empty()) addFile(accountCertificate, roots, true);
  return roots;
}

}  // namespace pjw
