/*
 * Encrypts encoded values with AES-256-GCM and turns them back. A sealed value holds a type id, a
 * four-byte length, the magic, a random nonce, the ciphertext and the tag, in that order; seal
 * writes this layout while isSealed and open read it, so they must change together. The context
 * string is authenticated but not stored: a sealed value opens only with the key and context it
 * was sealed with. Input without the envelope passes through open unchanged.
 */
#include "zelvat_ce/crypto/aes_gcm_codec.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

#include "zelvat_ce/util/zelvat_error.h"

namespace zelvat {
namespace {

constexpr uint8_t kBytesTypeId = 5;
constexpr uint8_t kMagic[4] = {'Z', 'C', 'G', '1'};
constexpr size_t kHeader = 1 + 4;  // type id, length
constexpr size_t kOverhead = sizeof(kMagic) + AesGcmValueCodec::kNonceSize + AesGcmValueCodec::kTagSize;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

Ctx newCtx() {
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw ZelvatError("Cannot create a cipher context.");
  return ctx;
}

// Least significant byte first: 44, 1, 0, 0 gives 44 + 256 = 300. Widening before the shift keeps
// a top byte of 128 or more out of an int's sign bit. The caller must have checked that five bytes
// exist.
uint32_t readLength(const std::vector<uint8_t>& b) {
  return uint32_t{b[1]} | uint32_t{b[2]} << 8 | uint32_t{b[3]} << 16 | uint32_t{b[4]} << 24;
}

}  // namespace

AesGcmValueCodec::AesGcmValueCodec(std::vector<uint8_t> key, std::string context)
    : key_(std::move(key)), context_(std::move(context)) {
  if (key_.size() != kKeySize) throw ZelvatError("A box key must be 32 bytes long.");
}

// OPENSSL_cleanse is not optimised away, as a plain memset before freeing may be.
AesGcmValueCodec::~AesGcmValueCodec() { OPENSSL_cleanse(key_.data(), key_.size()); }

bool AesGcmValueCodec::isSealed(const std::vector<uint8_t>& stored) {
  // The size check also keeps the length subtraction in open from wrapping; a sealed empty value
  // has exactly this minimum size.
  if (stored.size() < kHeader + kOverhead || stored[0] != kBytesTypeId) return false;
  if (readLength(stored) != stored.size() - kHeader) return false;
  return std::memcmp(stored.data() + kHeader, kMagic, sizeof(kMagic)) == 0;
}

std::vector<uint8_t> AesGcmValueCodec::newKey() {
  std::vector<uint8_t> key(kKeySize);
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) throw ZelvatError("No random bytes for a box key.");
  return key;
}

std::vector<uint8_t> AesGcmValueCodec::seal(const std::vector<uint8_t>& encoded) const {
  const size_t envelope = kOverhead + encoded.size();
  if (envelope > UINT32_MAX) throw ZelvatError("Value too large to seal.");
  std::vector<uint8_t> out(kHeader + envelope);
  out[0] = kBytesTypeId;
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<uint8_t>(envelope >> (8 * i));
  uint8_t* p = out.data() + kHeader;
  std::memcpy(p, kMagic, sizeof(kMagic));
  uint8_t* nonce = p + sizeof(kMagic);
  uint8_t* cipher = nonce + kNonceSize;
  uint8_t* tag = cipher + encoded.size();
  // GCM loses its protection if a nonce repeats under one key, so each call draws a new one;
  // sealing the same value twice gives different bytes.
  if (RAND_bytes(nonce, kNonceSize) != 1) throw ZelvatError("No random bytes for a nonce.");

  Ctx ctx = newCtx();
  int n = 0;
  // The order matters: cipher, then nonce length, then key and nonce. The update with a null
  // output feeds in the context as associated data, and the tag can be read only after the final
  // step.
  bool ok = EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const uint8_t*>(context_.data()),
                              static_cast<int>(context_.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), cipher, &n, encoded.data(), static_cast<int>(encoded.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), cipher + n, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
  if (!ok) throw ZelvatError("Sealing a value failed.");
  return out;
}

std::vector<uint8_t> AesGcmValueCodec::open(const std::vector<uint8_t>& stored) const {
  if (!isSealed(stored)) return stored;
  const uint8_t* nonce = stored.data() + kHeader + sizeof(kMagic);
  const uint8_t* cipher = nonce + kNonceSize;
  const size_t length = stored.size() - kHeader - kOverhead;
  std::vector<uint8_t> tag(cipher + length, cipher + length + kTagSize);
  std::vector<uint8_t> plain(length);

  Ctx ctx = newCtx();
  int n = 0;
  // The tag is set before the final step because that step compares it. Until it succeeds the
  // decrypted bytes are unverified, so a failure wipes them and throws.
  bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const uint8_t*>(context_.data()),
                              static_cast<int>(context_.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), plain.data(), &n, cipher, static_cast<int>(length)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &n) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    throw ZelvatError("A stored value cannot be decrypted: wrong key or damaged data.");
  }
  return plain;
}

}  // namespace zelvat
