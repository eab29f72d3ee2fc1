/*
 * Turns the held bytes into key store entries once, then lets go of them; operations that would
 * need a file behind the box throw UnsupportedError.
 */
#include "zelvat_ce/backend/storage_backend_memory.h"

#include "zelvat_ce/util/zelvat_error.h"

namespace zelvat {

namespace {
[[noreturn]] void unsupported() { throw UnsupportedError("This operation is unsupported for memory boxes."); }
}  // namespace

void StorageBackendMemory::initialize(const TypeRegistry& registry, Keystore& keystore, bool, bool) {
  int64_t bad = FrameHelper::framesFromBytes(bytes_.data(), bytes_.size(), keystore, registry, keyCrc_);
  // The bytes go before the result is checked, so a failed load gives them up too.
  bytes_.clear();
  bytes_.shrink_to_fit();
  if (bad != -1) throw ZelvatError("Wrong checksum in bytes. Box may be corrupted.");
}

Value StorageBackendMemory::readValue(const Frame&, bool) { unsupported(); }
void StorageBackendMemory::compact(const std::vector<FramePtr>&) { unsupported(); }
void StorageBackendMemory::deleteFromDisk() { unsupported(); }

}  // namespace zelvat
