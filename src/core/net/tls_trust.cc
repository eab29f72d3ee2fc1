/*
 * Adds the certificates of one PEM file to an OpenSSL context's store and reports the outcome in a
 * TrustNote. The path comes from the environment or a built-in default; the file is checked for
 * kind and size, read whole into memory and parsed one certificate at a time. OpenSSL's per-thread
 * error queue tells a normal end from a broken block, so it is emptied before and after parsing.
 */
#include "net/tls_trust.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace net {
namespace {

// A certificate file is a few kilobytes; anything far larger is not one.
constexpr std::streamoff kMaxCertFileBytes = 1024 * 1024;

std::string lastOpenSslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no certificate found";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

}  // namespace

std::filesystem::path defaultMakerRootCertificatePath() {
  return std::filesystem::path(SOFTPHONE_DEFAULT_ASSETS_DIR) / "certificates" / "maker_root_ca.pem";
}

std::filesystem::path makerRootCertificatePath() {
  const char* override = std::getenv(kMakerRootCertEnv);
  if (override && *override) return override;
  return defaultMakerRootCertificatePath();
}

TrustNote addMakerRootToContext(SSL_CTX* context, const std::filesystem::path& file) {
  TrustNote note;
  note.path = file.string();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) {
    note.kind = TrustNote::Kind::missing;
    return note;
  }
  // Assumed until a certificate has been added, so the early returns below need to set just
  // `detail`.
  note.kind = TrustNote::Kind::unreadable;
  if (std::filesystem::file_size(file, ec) > static_cast<std::uintmax_t>(kMaxCertFileBytes) || ec) {
    note.detail = "file too large or not readable";
    return note;
  }
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) {
    note.detail = "file not readable";
    return note;
  }
  // The BIO reads this string in place without copying it, so `pem` is declared first and outlives
  // it.
  std::string pem = text.str();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  if (!bio || !store) {
    note.detail = "no certificate store";
    return note;
  }
  ERR_clear_error();
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++note.certificates;
    // The store holds its own reference, so ours is dropped whether or not the add succeeded.
    X509_free(cert);
  }
  // The loop ends with "no start line" after the last certificate.
  unsigned long last = ERR_peek_last_error();
  bool cleanEnd = ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  std::string error = cleanEnd ? "" : lastOpenSslError();
  ERR_clear_error();
  if (note.certificates > 0) {
    note.kind = TrustNote::Kind::added;
  } else {
    note.detail = error.empty() ? "no certificate in file" : error;
  }
  return note;
}

}  // namespace net
