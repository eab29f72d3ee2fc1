#pragma once
// A stored record that cannot be read: a field of the wrong kind, a missing
// or null field that must hold a value, a value of another type than asked.
// The stored bytes stay as they are; only this read fails.
#include <string>

#include "zelvat_ce/util/zelvat_error.h"

class StoredTypeError : public zelvat::ZelvatError {
 public:
  explicit StoredTypeError(const std::string& detail) : zelvat::ZelvatError("TypeError: " + detail), detail_(detail) {}
  const std::string& detail() const { return detail_; }

 private:
  std::string detail_;
};
