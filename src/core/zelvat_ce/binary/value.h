#pragma once
// The values a box can hold. A Value is immutable once built and cheap to copy
// (containers are shared). The kind decides the type id a value is written
// with; a list or set of integers, doubles, booleans or texts is such a list
// because it was built as one, not because of what it happens to hold.
#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "zelvat_ce/binary/key.h"

namespace zelvat {

// Base of every value stored through a registered type adapter (the built-in
// date-time, big integer and duration as well as application records).
class CustomValue {
 public:
  virtual ~CustomValue() = default;
  // Printable name of the concrete type, used in error texts.
  virtual std::string typeName() const = 0;
  virtual bool equals(const CustomValue& other) const = 0;
  virtual std::string toString() const { return typeName(); }
};

class Value;
using ValueList = std::vector<Value>;
using ValueMap = std::vector<std::pair<Value, Value>>;  // insertion-ordered entries

// A list of objects kept in another box: the box name and the objects' keys.
struct ObjectList {
  std::string boxName;
  std::vector<Key> keys;
  bool operator==(const ObjectList&) const = default;
};

class Value {
 public:
  enum class Kind {
    null, integer, number, boolean, text, bytes,
    intList, doubleList, boolList, stringList, list, map, objectList,
    intSet, doubleSet, stringSet, set, object,
  };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : kind_(Kind::boolean), data_(v) {}
  Value(int v) : kind_(Kind::integer), data_(int64_t{v}) {}
  Value(int64_t v) : kind_(Kind::integer), data_(v) {}
  Value(double v) : kind_(Kind::number), data_(v) {}
  Value(const char* v) : kind_(Kind::text), data_(std::string(v)) {}
  Value(std::string v) : kind_(Kind::text), data_(std::move(v)) {}
  Value(std::shared_ptr<const CustomValue> v);

  static Value bytes(std::vector<uint8_t> v);
  static Value intList(std::vector<int64_t> v);
  static Value doubleList(std::vector<double> v);
  static Value boolList(std::vector<bool> v);
  static Value stringList(std::vector<std::string> v);
  static Value list(ValueList v);
  static Value map(ValueMap v);
  static Value objectList(ObjectList v);
  // Sets keep their first-seen order and drop repeated elements.
  static Value intSet(std::vector<int64_t> v);
  static Value doubleSet(std::vector<double> v);
  static Value stringSet(std::vector<std::string> v);
  static Value set(ValueList v);
  template <class T, class... A>
  static Value object(A&&... args) {
    return Value(std::shared_ptr<const CustomValue>(std::make_shared<T>(std::forward<A>(args)...)));
  }

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::null; }
  bool isSet() const;

  bool asBool() const { return std::get<bool>(data_); }
  int64_t asInt() const { return std::get<int64_t>(data_); }
  double asDouble() const { return std::get<double>(data_); }
  const std::string& asString() const { return std::get<std::string>(data_); }
  const std::vector<uint8_t>& asBytes() const { return *std::get<std::shared_ptr<const std::vector<uint8_t>>>(data_); }
  const std::vector<int64_t>& asIntList() const { return *std::get<std::shared_ptr<const std::vector<int64_t>>>(data_); }
  const std::vector<double>& asDoubleList() const { return *std::get<std::shared_ptr<const std::vector<double>>>(data_); }
  const std::vector<bool>& asBoolList() const { return *std::get<std::shared_ptr<const std::vector<bool>>>(data_); }
  const std::vector<std::string>& asStringList() const {
    return *std::get<std::shared_ptr<const std::vector<std::string>>>(data_);
  }
  const ValueList& asList() const { return *std::get<std::shared_ptr<const ValueList>>(data_); }
  const ValueMap& asMap() const { return *std::get<std::shared_ptr<const ValueMap>>(data_); }
  const ObjectList& asObjectList() const { return *std::get<std::shared_ptr<const ObjectList>>(data_); }
  const std::shared_ptr<const CustomValue>& asObject() const {
    return std::get<std::shared_ptr<const CustomValue>>(data_);
  }
  template <class T>
  const T* objectAs() const {
    return kind_ == Kind::object ? dynamic_cast<const T*>(asObject().get()) : nullptr;
  }

  // Printable name of the value's type, as error texts show it.
  std::string typeName() const;
  std::string toString() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  Kind kind_ = Kind::null;
  std::variant<std::monostate, bool, int64_t, double, std::string,
               std::shared_ptr<const std::vector<uint8_t>>, std::shared_ptr<const std::vector<int64_t>>,
               std::shared_ptr<const std::vector<double>>, std::shared_ptr<const std::vector<bool>>,
               std::shared_ptr<const std::vector<std::string>>, std::shared_ptr<const ValueList>,
               std::shared_ptr<const ValueMap>, std::shared_ptr<const ObjectList>,
               std::shared_ptr<const CustomValue>>
      data_;
};

}  // namespace zelvat
