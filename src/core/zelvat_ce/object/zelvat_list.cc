/*
 * Turns the stored keys into objects on the first read and answers later reads from that result.
 * The element accessors go through elements(), which gets its box from box(); each keeps its
 * result only on success, so a read that threw is tried again by the next one.
 */
#include "zelvat_ce/object/zelvat_list.h"

#include <algorithm>

#include "zelvat_ce/util/zelvat_error.h"

namespace zelvat {

const Box& ZelvatListImpl::box() const {
  if (box_) return *box_;
  auto found = store_->getBoxWithoutCheckInternal(list_.boxName);
  if (!found) throw ZelvatError("To use this list, you have to open the box \"" + list_.boxName + "\" first.");
  auto eager = std::dynamic_pointer_cast<Box>(found);
  if (!eager)
    throw ZelvatError("The box \"" + list_.boxName + "\" is a lazy box. You can only use ZelvatLists with normal boxes.");
  box_ = eager;
  return *box_;
}

const std::vector<Value>& ZelvatListImpl::elements() const {
  if (elements_) return *elements_;
  const Box& b = box();
  std::vector<Value> out;
  for (const auto& key : list_.keys) {
    // Needed although box() succeeded, since box_ may have been kept by an earlier read that
    // threw.
    if (!b.isOpen()) throw ZelvatError("Box has already been closed.");
    // Absent keys are skipped, so positions can shift: keys a, b, c without b in the box give
    // length 2, with c at index 1.
    if (!b.containsKey(key)) continue;
    Value v = b.get(key);
    if (v.kind() != Value::Kind::object || !dynamic_cast<const ZelvatObjectMixin*>(v.asObject().get()))
      throw TypeError("An element of a ZelvatList must be a stored object, not " + v.typeName());
    out.push_back(std::move(v));
  }
  // Set only after the whole loop, so a throw never leaves a partial list behind.
  elements_ = std::move(out);
  return *elements_;
}

const Value& ZelvatListImpl::elementAt(size_t index) const {
  const auto& e = elements();
  if (index >= e.size()) throw RangeError("Index " + std::to_string(index) + " out of range");
  return e[index];
}

const Value& ZelvatListImpl::first() const {
  if (isEmpty()) throw std::logic_error("No element");
  return elements().front();
}

const Value& ZelvatListImpl::last() const {
  if (isEmpty()) throw std::logic_error("No element");
  return elements().back();
}

const Value& ZelvatListImpl::single() const {
  if (length() != 1) throw std::logic_error(isEmpty() ? "No element" : "Too many elements");
  return elements().front();
}

bool ZelvatListImpl::contains(const Value& v) const {
  const auto& e = elements();
  return std::find(e.begin(), e.end(), v) != e.end();
}

std::vector<Value> ZelvatListImpl::where(const std::function<bool(const Value&)>& test) const {
  std::vector<Value> out;
  for (const auto& v : elements())
    if (test(v)) out.push_back(v);
  return out;
}

std::vector<Value> ZelvatListImpl::sublist(size_t start, std::optional<size_t> end) const {
  const auto& e = elements();
  size_t stop = end.value_or(e.size());
  // The end is exclusive: of 5 elements, (1, 3) gives those at 1 and 2, (5) gives an empty list
  // and (6) throws.
  if (start > stop || stop > e.size()) throw RangeError("Range out of bounds");
  return std::vector<Value>(e.begin() + static_cast<std::ptrdiff_t>(start), e.begin() + static_cast<std::ptrdiff_t>(stop));
}

std::vector<Value> ZelvatListImpl::operator+(const std::vector<Value>& other) const {
  std::vector<Value> out = elements();
  out.insert(out.end(), other.begin(), other.end());
  return out;
}

}  // namespace zelvat
