#pragma once
// Protection at rest for a box: every value is sealed with AES-256-GCM
// under a fresh random 96-bit nonce. The stored form is an ordinary byte
// list value (type id 5), so frames, compaction and the storage worker see
// nothing unusual:
//   05, u32 LE length, "ZCG1", nonce (12), ciphertext, tag (16)
// The associated data binds a value to its purpose (for example the box
// name), so a sealed value cannot pass for one of another context.
#include <cstdint>
#include <string>
#include <vector>

#include "zelvat_ce/isolate/isolated_box.h"

namespace zelvat {

class AesGcmValueCodec final : public ValueCodec {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kTagSize = 16;

  // ZelvatError for a key of another size.
  AesGcmValueCodec(std::vector<uint8_t> key, std::string context);
  ~AesGcmValueCodec() override;
  AesGcmValueCodec(const AesGcmValueCodec&) = delete;
  AesGcmValueCodec& operator=(const AesGcmValueCodec&) = delete;

  std::vector<uint8_t> seal(const std::vector<uint8_t>& encoded) const override;
  // Stored bytes that are not sealed (written in clear by an earlier
  // version) come back unchanged; a sealed value that does not
  // authenticate fails with ZelvatError.
  std::vector<uint8_t> open(const std::vector<uint8_t>& stored) const override;

  // Whether stored bytes have the sealed form (says nothing about the key).
  static bool isSealed(const std::vector<uint8_t>& stored);
  // A new random key from the system's generator.
  static std::vector<uint8_t> newKey();

 private:
  std::vector<uint8_t> key_;
  std::string context_;
};

}  // namespace zelvat
