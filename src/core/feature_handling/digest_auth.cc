/*
 * Parses a Digest challenge into a map and computes the Authorization value for GET requests from
 * it. The parser walks the header once with a single index; DigestAuth then looks up the
 * parameters it needs, taking absent ones as empty strings. Each authorizationFor() call draws a
 * new cnonce and takes the next count for its nonce from a mutex-guarded table, so repeated calls
 * for one URL give different values.
 */
#include "feature_handling/digest_auth.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "helper/disposing_cache.h"
#include "helper/string_utils.h"

namespace feature_handling {
namespace {

using helper::StringUtils;

bool isTokenChar(char c) {
  // Bytes beyond ASCII fail either way: as negative values where char is signed, by the upper
  // bound where it is not.
  if (c <= ' ' || c >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string hex(const unsigned char* bytes, std::size_t count) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; i++) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

// Inside double quotes, with '"' and '\' escaped.
std::string quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The process-wide nonce counts; reading a count is a use.
struct NonceCounts {
  // Needed for reads too, because get() counts as a use and so affects which nonce is dropped.
  std::mutex mutex;
  helper::DisposingCache<std::string, std::uint32_t> counts{nullptr, DigestAuth::kRememberedNonces};
};

NonceCounts& nonceCounts() {
  static NonceCounts table;
  return table;
}

std::uint32_t nextNonceCount(const std::string& nonce) {
  auto& table = nonceCounts();
  std::lock_guard lock(table.mutex);
  std::uint32_t* held = table.counts.get(nonce);
  // A nonce not in the table, whether new or dropped from it, starts at 1.
  std::uint32_t next = held ? *held + 1 : 1;
  table.counts.put(nonce, next);
  return next;
}

std::string randomCnonce() {
  unsigned char bytes[8];
  // Eight bytes become 16 hex digits. A failed draw throws, so no header is built from unset
  // bytes.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for the digest cnonce");
  return hex(bytes, sizeof bytes);
}

}  // namespace

Challenge parseDigestChallenge(std::string_view header) {
  Challenge out;
  std::size_t i = 0;
  auto skipBlanks = [&] {
    while (i < header.size() && isBlank(header[i])) i++;
  };
  skipBlanks();
  // The scheme word.
  std::size_t start = i;
  while (i < header.size() && isTokenChar(header[i])) i++;
  // Any other scheme gives an empty map; the comparison ignores case.
  if (StringUtils::toLower(header.substr(start, i - start)) != "digest") return out;
  for (;;) {
    while (i < header.size() && (isBlank(header[i]) || header[i] == ',')) i++;
    if (i >= header.size()) break;
    start = i;
    while (i < header.size() && isTokenChar(header[i])) i++;
    // No name can start here, as in "=x". Without this break the index would stand still and the
    // loop would not end.
    if (i == start) break;
    std::string name = StringUtils::toLower(header.substr(start, i - start));
    skipBlanks();
    if (i >= header.size() || header[i] != '=') break;
    i++;
    skipBlanks();
    std::string value;
    if (i < header.size() && header[i] == '"') {
      i++;
      bool closed = false;
      while (i < header.size()) {
        char c = header[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // The escaped character is taken as it is, so \" adds a quote to the value and does not
        // close it.
        if (c == '\\' && i < header.size()) c = header[i++];
        value += c;
      }
      // A string without its closing quote is dropped, along with its name.
      if (!closed) break;
    } else {
      // A token; trailing "=" of Base64 values sent unquoted is kept.
      start = i;
      while (i < header.size() && (isTokenChar(header[i]) || header[i] == '=')) i++;
      value = std::string(header.substr(start, i - start));
    }
    // For a repeated name the last value wins.
    out[name] = std::move(value);
  }
  // "auth-int, auth" becomes "auth"; a list without "auth" is left as received.
  if (auto qop = out.find("qop"); qop != out.end()) {
    for (const auto& option : StringUtils::split(qop->second, ",")) {
      if (StringUtils::trim(option) == "auth") {
        qop->second = "auth";
        break;
      }
    }
  }
  return out;
}

std::string urlPath(std::string_view url) {
  std::size_t scheme = url.find("://");
  std::size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  std::size_t slash = url.find('/', from);
  if (slash == std::string_view::npos) return "/";
  std::size_t end = url.find_first_of("?#", slash);
  return std::string(url.substr(slash, end == std::string_view::npos ? std::string_view::npos : end - slash));
}

std::string md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("MD5 not available");
  }
  return hex(digest, length);
}

std::string DigestAuth::value(const char* name) const {
  auto it = challenge_.find(name);
  return it == challenge_.end() ? std::string() : it->second;
}

std::string DigestAuth::authorizationFor(std::string_view url) const {
  const std::string path = urlPath(url);
  const std::string realm = value("realm");
  const std::string nonce = value("nonce");
  const std::string opaque = value("opaque");
  const std::string qop = value("qop");
  const std::string cnonce = randomCnonce();
  char nc[9];
  // Eight hex digits and the terminator fill the nine bytes; the first use gives "00000001".
  std::snprintf(nc, sizeof nc, "%08x", nextNonceCount(nonce));
  const std::string ha1 = md5Hex(user_ + ":" + realm + ":" + password_);
  const std::string ha2 = md5Hex("GET:" + path);
  // The server repeats this hash from the values in the header, so nonce, nc, cnonce, qop and path
  // must be the same text here and below.
  const std::string response = md5Hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);
  return "Digest username=" + quoted(user_) + ", realm=" + quoted(realm) + ", nonce=" + quoted(nonce) +
         ", uri=" + quoted(path) + ", response=" + quoted(response) + ", opaque=" + quoted(opaque) +
         ", qop=" + qop + ", nc=" + nc + ", cnonce=" + quoted(cnonce);
}

}  // namespace feature_handling
