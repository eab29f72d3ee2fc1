#pragma once
// The key of a protected box, kept by the desktop's secret service (the
// login keyring) under the attributes "box" and "folder" (the box file), so
// every data folder has its own key. The key never touches the disk in
// clear text.
//
// These calls block on D-Bus (and on the user when the keyring asks to be
// unlocked): run them off the worker thread.
#include <cstdint>
#include <string>
#include <vector>

#include "zelvat_ce/util/zelvat_error.h"

// The key cannot be had: no secret service answers, the keyring refuses,
// or the stored key is gone although values sealed with it exist.
class BoxKeyUnavailable : public zelvat::ZelvatError {
 public:
  using zelvat::ZelvatError::ZelvatError;
};

// The secret service itself failed: none answers, its prompt was cancelled
// or the keyring stayed locked. Asking again would prompt the user again.
class SecretServiceUnavailable : public BoxKeyUnavailable {
 public:
  using BoxKeyUnavailable::BoxKeyUnavailable;
};

// The stored key; when none is stored and `mayCreate`, a new random key is
// made, stored and returned. A keyring that stays locked (its prompt
// cancelled) gets no new key: the stored one may be behind the lock.
// Lookups and creations of all workers of the process run one at a time,
// so two workers never make two keys.
std::vector<uint8_t> lookupOrCreateBoxKey(const std::string& folder, const std::string& box, bool mayCreate);
