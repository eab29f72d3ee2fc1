#pragma once
// The fixed type id of every type the application keeps in its store, and
// the wrapper in which the store holds a record or enumeration value.
//
// A type takes part with one line after its declaration:
//   STORED_TYPE(Identity, 1)
// Type ids are written into the box files with the values: an id once given
// is never changed and never given to another type (0, 2, 3 and 10 stay
// unassigned).
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "zelvat_ce/binary/value.h"

template <class T>
struct StoredType;  // typeId, name

#define STORED_TYPE(T, id)                                \
  template <>                                             \
  struct StoredType<T> {                                  \
    static constexpr int typeId = id;                     \
    static constexpr std::string_view name = #T;          \
  };

template <class T>
concept HasStoredType = requires {
  StoredType<T>::typeId;
  StoredType<T>::name;
};

// A record or enumeration value inside a zelvat::Value. Values are copies:
// the store never shares a record with the code that put it.
template <class T>
class StoredValue final : public zelvat::CustomValue {
 public:
  explicit StoredValue(T v) : value(std::move(v)) {}
  std::string typeName() const override { return std::string(StoredType<T>::name); }
  bool equals(const zelvat::CustomValue& other) const override {
    const auto* same = dynamic_cast<const StoredValue*>(&other);
    if (!same) return false;
    if constexpr (requires { T::fields(); }) {
      for (const auto& f : T::fields()) {
        if (!f.equals(value, same->value)) return false;
      }
      return true;
    } else {
      return same->value == value;
    }
  }
  const T value;
};
