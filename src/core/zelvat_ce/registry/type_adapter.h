#pragma once
// A type adapter stores values of one C++ type (derived from CustomValue)
// under a small type id; its payload has no length of its own, so read and
// write must agree field by field.
#include <memory>
#include <string>
#include <typeindex>
#include <type_traits>
#include <typeinfo>

#include "zelvat_ce/binary/value.h"

namespace zelvat {

class BinaryReaderImpl;
class BinaryWriterImpl;
using BinaryReader = BinaryReaderImpl;
using BinaryWriter = BinaryWriterImpl;

class TypeAdapter {
 public:
  virtual ~TypeAdapter() = default;
  virtual int typeId() const = 0;
  // Printable names of the adapter and of the type it handles.
  virtual std::string name() const = 0;
  virtual std::string handledTypeName() const = 0;
  virtual std::type_index handledType() const = 0;
  // Whether the value's type is exactly the handled type, or derives from it.
  virtual bool handlesExactly(const CustomValue& value) const = 0;
  virtual bool handlesDerived(const CustomValue& value) const = 0;
  // True for a value of an enumeration (shown by the inspection encoding).
  virtual bool isEnumValue(const CustomValue&) const { return false; }
  virtual Value read(BinaryReader& reader) const = 0;
  virtual void write(BinaryWriter& writer, const Value& value) const = 0;
};

// The usual base: T is the handled type. Registering an adapter for
// CustomValue itself would catch every value and draws a warning.
template <class T>
class TypedAdapter : public TypeAdapter {
 public:
  std::string handledTypeName() const override { return handledName_; }
  std::type_index handledType() const override { return typeid(T); }
  bool handlesExactly(const CustomValue& v) const override { return typeid(v) == typeid(T); }
  bool handlesDerived(const CustomValue& v) const override {
    if constexpr (std::is_same_v<T, CustomValue>) {
      return true;
    } else {
      return dynamic_cast<const T*>(&v) != nullptr;
    }
  }

 protected:
  explicit TypedAdapter(std::string handledName) : handledName_(std::move(handledName)) {}

 private:
  std::string handledName_;
};

}  // namespace zelvat
