#pragma once
// The mark of a stored object that knows the box and key it is stored under;
// only such objects can be elements of an object list.
#include <optional>
#include <string>

#include "zelvat_ce/binary/key.h"
#include "zelvat_ce/binary/value.h"

namespace zelvat {

class ZelvatObjectMixin {
 public:
  virtual ~ZelvatObjectMixin() = default;
  const std::optional<std::string>& boxName() const { return boxName_; }
  const std::optional<Key>& key() const { return key_; }
  bool isInBox() const { return boxName_.has_value(); }
  void setStoredAt(std::string boxName, Key key) {
    boxName_ = std::move(boxName);
    key_ = std::move(key);
  }

 private:
  std::optional<std::string> boxName_;
  std::optional<Key> key_;
};

}  // namespace zelvat
