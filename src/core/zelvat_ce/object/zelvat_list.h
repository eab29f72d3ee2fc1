#pragma once
// A list of objects kept in another box (a value of type id 12): only the
// box name and the objects' keys are stored; the elements are looked up in
// that box on first use and then kept. Read-only.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "zelvat_ce/binary/value.h"
#include "zelvat_ce/box/zelvat.h"
#include "zelvat_ce/object/zelvat_object.h"

namespace zelvat {

// An element that is not a stored object.
class TypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ZelvatListImpl {
 public:
  // `store` must outlive the list (the store instance of the worker that reads it).
  ZelvatListImpl(ObjectList list, const ZelvatImpl& store) : list_(std::move(list)), store_(&store) {}
  // From a value of kind objectList.
  ZelvatListImpl(const Value& value, const ZelvatImpl& store) : ZelvatListImpl(value.asObjectList(), store) {}

  const std::string& boxName() const { return list_.boxName; }
  const std::vector<Key>& keys() const { return list_.keys; }

  // Every read resolves the elements first (once).
  const std::vector<Value>& elements() const;
  size_t length() const { return elements().size(); }
  bool isEmpty() const { return elements().empty(); }
  bool isNotEmpty() const { return !isEmpty(); }
  const Value& operator[](size_t index) const { return elementAt(index); }
  const Value& elementAt(size_t index) const;
  const Value& first() const;
  const Value& last() const;
  const Value& single() const;
  bool contains(const Value& v) const;
  std::vector<Value>::const_iterator begin() const { return elements().begin(); }
  std::vector<Value>::const_iterator end() const { return elements().end(); }
  std::vector<Value> where(const std::function<bool(const Value&)>& test) const;
  std::vector<Value> sublist(size_t start, std::optional<size_t> end = std::nullopt) const;
  std::vector<Value> toList() const { return elements(); }
  std::vector<Value> operator+(const std::vector<Value>& other) const;

 private:
  const Box& box() const;

  ObjectList list_;
  const ZelvatImpl* store_;
  mutable std::shared_ptr<Box> box_;
  mutable std::optional<std::vector<Value>> elements_;
};

}  // namespace zelvat
