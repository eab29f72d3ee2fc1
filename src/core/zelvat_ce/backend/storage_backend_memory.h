/*
 * Keeps the bytes of a box only until initialize has passed them to the key store, which from then
 * on is the one place its entries are found. Writing, clearing, flushing and closing succeed
 * without doing anything, while reading a value back, compacting and deleting throw.
 */
#pragma once
// A box opened from a byte list: loaded once, never written anywhere.
#include "zelvat_ce/backend/storage_backend.h"

namespace zelvat {

class StorageBackendMemory : public StorageBackend {
 public:
  StorageBackendMemory(std::vector<uint8_t> bytes, std::optional<uint32_t> keyCrc)
      : bytes_(std::move(bytes)), keyCrc_(keyCrc) {}

  std::optional<std::string> path() const override { return std::nullopt; }
  bool supportsCompaction() const override { return false; }
  void initialize(const TypeRegistry& registry, Keystore& keystore, bool lazy, bool isolated) override;
  Value readValue(const Frame& frame, bool verbatim) override;
  // The frames keep the length and offset they came with, as there is no file to place them in.
  void writeFrames(const std::vector<FramePtr>&, bool) override {}
  void compact(const std::vector<FramePtr>& frames) override;
  void clear() override {}
  void close() override {}
  void deleteFromDisk() override;
  void flush() override {}

 private:
  std::vector<uint8_t> bytes_;
  std::optional<uint32_t> keyCrc_;
};

}  // namespace zelvat
