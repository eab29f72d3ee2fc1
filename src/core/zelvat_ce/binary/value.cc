/*
 * Builds the container, set and object kinds of Value, prints them and compares them. A factory
 * moves its argument into a shared const container and sets the kind that says how to read it
 * back. The typed sets reuse the storage of the matching list, so one accessor serves both, and
 * only the kind tells them apart. Printing and equality therefore switch on the kind first and
 * then call the accessor that fits it, as a wrong one would throw from std::get.
 */
#include "zelvat_ce/binary/value.h"

#include <cmath>
#include <cstring>
#include <sstream>
#include <unordered_set>

namespace zelvat {

// A null pointer leaves the value at kind null, so that a value built as an object has something
// for asObject() to point to.
Value::Value(std::shared_ptr<const CustomValue> v) {
  if (v) {
    kind_ = Kind::object;
    data_ = std::move(v);
  }
}

namespace {
// Keeps the first of equal elements in their order: 5, 3, 5 becomes 5, 3.
template <class T>
std::vector<T> dedup(std::vector<T> v) {
  std::vector<T> out;
  out.reserve(v.size());
  std::unordered_set<T> seen;
  for (auto& e : v)
    if (seen.insert(e).second) out.push_back(std::move(e));
  return out;
}

std::vector<double> dedupDoubles(const std::vector<double>& v) {
  // Compare by bit pattern so NaN counts once and 0.0 and -0.0 stay apart.
  std::vector<double> out;
  std::unordered_set<uint64_t> seen;
  for (double d : v) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    if (seen.insert(bits).second) out.push_back(d);
  }
  return out;
}
}  // namespace

Value Value::bytes(std::vector<uint8_t> v) {
  Value r; r.kind_ = Kind::bytes; r.data_ = std::make_shared<const std::vector<uint8_t>>(std::move(v)); return r;
}
Value Value::intList(std::vector<int64_t> v) {
  Value r; r.kind_ = Kind::intList; r.data_ = std::make_shared<const std::vector<int64_t>>(std::move(v)); return r;
}
Value Value::doubleList(std::vector<double> v) {
  Value r; r.kind_ = Kind::doubleList; r.data_ = std::make_shared<const std::vector<double>>(std::move(v)); return r;
}
Value Value::boolList(std::vector<bool> v) {
  Value r; r.kind_ = Kind::boolList; r.data_ = std::make_shared<const std::vector<bool>>(std::move(v)); return r;
}
Value Value::stringList(std::vector<std::string> v) {
  Value r; r.kind_ = Kind::stringList; r.data_ = std::make_shared<const std::vector<std::string>>(std::move(v)); return r;
}
Value Value::list(ValueList v) {
  Value r; r.kind_ = Kind::list; r.data_ = std::make_shared<const ValueList>(std::move(v)); return r;
}
Value Value::map(ValueMap v) {
  Value r; r.kind_ = Kind::map; r.data_ = std::make_shared<const ValueMap>(std::move(v)); return r;
}
Value Value::objectList(ObjectList v) {
  Value r; r.kind_ = Kind::objectList; r.data_ = std::make_shared<const ObjectList>(std::move(v)); return r;
}
// Duplicates go first, then the list's kind is overwritten; asIntList() reads the result as it
// would a list.
Value Value::intSet(std::vector<int64_t> v) {
  Value r = intList(dedup(std::move(v))); r.kind_ = Kind::intSet; return r;
}
Value Value::doubleSet(std::vector<double> v) {
  Value r = doubleList(dedupDoubles(v)); r.kind_ = Kind::doubleSet; return r;
}
Value Value::stringSet(std::vector<std::string> v) {
  Value r = stringList(dedup(std::move(v))); r.kind_ = Kind::stringSet; return r;
}
// Compares each element with those already kept, as Value has no hash here, so the time grows with
// the square of the size. Equality looks at the kind first: the integer 1 and the double 1.0 both
// stay, while a second NaN is dropped.
Value Value::set(ValueList v) {
  ValueList out;
  for (auto& e : v) {
    bool seen = false;
    for (const auto& o : out)
      if (o == e) { seen = true; break; }
    if (!seen) out.push_back(std::move(e));
  }
  Value r = list(std::move(out)); r.kind_ = Kind::set; return r;
}

bool Value::isSet() const {
  return kind_ == Kind::intSet || kind_ == Kind::doubleSet || kind_ == Kind::stringSet || kind_ == Kind::set;
}

std::string Value::typeName() const {
  switch (kind_) {
    case Kind::null: return "Null";
    case Kind::integer: return "int";
    case Kind::number: return "double";
    case Kind::boolean: return "bool";
    case Kind::text: return "String";
    case Kind::bytes: return "Uint8List";
    case Kind::intList: return "List<int>";
    case Kind::doubleList: return "List<double>";
    case Kind::boolList: return "List<bool>";
    case Kind::stringList: return "List<String>";
    case Kind::list: return "List";
    case Kind::map: return "Map";
    case Kind::objectList: return "ZelvatList";
    case Kind::intSet: return "Set<int>";
    case Kind::doubleSet: return "Set<double>";
    case Kind::stringSet: return "Set<String>";
    case Kind::set: return "Set";
    case Kind::object: return asObject()->typeName();
  }
  // Reached only by a kind outside the enum, since the switch names each one.
  return "?";
}

namespace {
// Writes the separator before each element but the first, so an empty container gives just the two
// brackets.
template <class C, class F>
std::string joinAll(const C& c, F f, const char* open, const char* close) {
  std::ostringstream out;
  out << open;
  bool first = true;
  for (const auto& e : c) {
    if (!first) out << ", ";
    first = false;
    out << f(e);
  }
  out << close;
  return out.str();
}
std::string num(double d) {
  std::ostringstream o;
  o << d;
  return o.str();
}
}  // namespace

// Texts are printed without quotes or escapes, so a list holding the one text "a, b" looks like a
// list of two. Nested values print themselves through the same method.
std::string Value::toString() const {
  bool set = isSet();
  const char* o = set ? "{" : "[";
  const char* c = set ? "}" : "]";
  switch (kind_) {
    case Kind::null: return "null";
    case Kind::integer: return std::to_string(asInt());
    case Kind::number: return num(asDouble());
    case Kind::boolean: return asBool() ? "true" : "false";
    case Kind::text: return asString();
    case Kind::bytes: return joinAll(asBytes(), [](uint8_t b) { return std::to_string(b); }, "[", "]");
    case Kind::intList:
    case Kind::intSet: return joinAll(asIntList(), [](int64_t v) { return std::to_string(v); }, o, c);
    case Kind::doubleList:
    case Kind::doubleSet: return joinAll(asDoubleList(), num, o, c);
    case Kind::boolList: return joinAll(asBoolList(), [](bool b) { return std::string(b ? "true" : "false"); }, "[", "]");
    case Kind::stringList:
    case Kind::stringSet: return joinAll(asStringList(), [](const std::string& s) { return s; }, o, c);
    case Kind::list:
    case Kind::set: return joinAll(asList(), [](const Value& v) { return v.toString(); }, o, c);
    case Kind::map:
      return joinAll(asMap(), [](const auto& e) { return e.first.toString() + ": " + e.second.toString(); }, "{", "}");
    case Kind::objectList:
      // Shows the keys alone; the box name is left out.
      return joinAll(asObjectList().keys, [](const Key& k) { return k.toString(); }, "ZelvatList[", "]");
    case Kind::object: return asObject()->toString();
  }
  return "?";
}

// Values of different kinds are unequal even with the same contents: a list of 1, 2 does not equal
// a set of 1, 2. Containers compare element by element in their stored order, which counts for
// sets and map entries too.
bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::Kind::null: return true;
    case Value::Kind::integer: return a.asInt() == b.asInt();
    // NaN equals NaN here, unlike in a plain double compare, so a value holding it equals its own
    // copy.
    case Value::Kind::number: return a.asDouble() == b.asDouble() || (std::isnan(a.asDouble()) && std::isnan(b.asDouble()));
    case Value::Kind::boolean: return a.asBool() == b.asBool();
    case Value::Kind::text: return a.asString() == b.asString();
    case Value::Kind::bytes: return a.asBytes() == b.asBytes();
    case Value::Kind::intList:
    case Value::Kind::intSet: return a.asIntList() == b.asIntList();
    case Value::Kind::doubleList:
    case Value::Kind::doubleSet: return a.asDoubleList() == b.asDoubleList();
    case Value::Kind::boolList: return a.asBoolList() == b.asBoolList();
    case Value::Kind::stringList:
    case Value::Kind::stringSet: return a.asStringList() == b.asStringList();
    case Value::Kind::list:
    case Value::Kind::set: return a.asList() == b.asList();
    case Value::Kind::map: return a.asMap() == b.asMap();
    case Value::Kind::objectList: return a.asObjectList() == b.asObjectList();
    // The same shared object is equal at once; equals() is asked only for two separate ones.
    case Value::Kind::object: return a.asObject() == b.asObject() || a.asObject()->equals(*b.asObject());
  }
  return false;
}

}  // namespace zelvat
