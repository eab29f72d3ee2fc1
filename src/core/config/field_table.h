#pragma once
// The one description of a record type's fields. Each record type (sections
// and stored records alike) has one FieldTable, listed in the order of its
// accessors, maps and XML children; from it come the section accessors, the
// plain map and JSON form, the comparison and the strict reading of the JSON
// form. The stored encoding adds each field's number here (storedAs).
//
//   static const FieldTable<RetryObject> table{
//       field("type", &RetryObject::type),
//       field("interval", &RetryObject::interval),
//   };
//
// Tables are built once and never changed, so every worker may read them.
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "config/field_traits.h"
#include "config/stored_field_ops.h"
#include "config/field_xml.h"

template <class R>
class FieldDescriptor {
 public:
  // self is the record whose equals() runs; other the record compared with.
  using EqualsFn = std::function<bool(const R& self, const R& other)>;

  template <class M>
  FieldDescriptor(std::string name, M R::*member) : name_(std::move(name)), ops_(std::make_shared<Member<M>>(member)) {
    jsonKey_ = name_;
  }

  // Written as an XML attribute; also read from the key "@" + name.
  FieldDescriptor attribute() && {
    attribute_ = true;
    return std::move(*this);
  }
  // Replaces the field's comparison.
  FieldDescriptor equalWhen(EqualsFn equals) && {
    equals_ = std::move(equals);
    return std::move(*this);
  }
  // A record read without this field (it holds null) takes the default
  // instead, for fields whose users rely on a value.
  FieldDescriptor defaultWhenAbsent() && {
    defaultWhenAbsent_ = true;
    return std::move(*this);
  }
  // An enumeration field that holds null is written as its default's name.
  FieldDescriptor nullWritesDefault() && {
    nullWritesDefault_ = true;
    return std::move(*this);
  }
  // Left out of the record's JSON form.
  FieldDescriptor notInJson() && {
    inJson_ = false;
    return std::move(*this);
  }
  FieldDescriptor jsonKey(std::string key) && {
    jsonKey_ = std::move(key);
    return std::move(*this);
  }
  // The field's number in the stored encoding (fixed forever once given).
  FieldDescriptor storedAs(int number) && {
    storedNumber_ = number;
    return std::move(*this);
  }
  // A stored record without this field, or with null in it, keeps what a
  // newly made record holds (a new uuid, a fixed direction) instead of
  // failing or reading null.
  FieldDescriptor missingKeepsNew() && {
    missingKeepsNew_ = true;
    return std::move(*this);
  }

  const std::string& name() const { return name_; }
  const std::string& jsonKeyName() const { return jsonKey_; }
  FieldKind kind() const { return ops_->kind(); }
  bool nullable() const { return ops_->nullable(); }
  bool isAttribute() const { return attribute_; }
  bool readsDefaultWhenAbsent() const { return defaultWhenAbsent_; }
  bool writesDefaultForNull() const { return nullWritesDefault_; }
  bool inJson() const { return inJson_; }
  std::optional<int> storedNumber() const { return storedNumber_; }
  bool storedMissingKeepsNew() const { return missingKeepsNew_; }

  // The stored form of the field (a null Value when it holds null).
  zelvat::Value toStored(const R& record) const { return ops_->toStored(record); }
  // Strict: another kind, or null in a field that must hold a value, raises
  // StoredTypeError.
  void fromStored(R& record, const zelvat::Value& value) const { ops_->fromStored(record, value, name_); }
  // False for a field that may not hold null.
  bool setNull(R& record) const { return ops_->setNull(record); }

  bool isNull(const R& record) const { return ops_->isNull(record); }
  Json toJson(const R& record) const { return ops_->toJson(record); }
  // Strict: a value of the wrong kind raises ConfigFormatError.
  void fromJson(R& record, const Json& value) const { ops_->fromJson(record, value, name_); }
  // Lenient: see FieldAccessor::consume.
  void consume(R& record, const Json& value, const R& defaults, const std::string& name) const {
    ops_->consume(record, value, defaults, name);
  }
  bool equals(const R& self, const R& other) const {
    return equals_ ? equals_(self, other) : ops_->equals(self, other);
  }
  void copy(R& target, const R& source) const { ops_->copy(target, source); }
  // Appends the field's settings-XML element, if it writes one (field_xml.h).
  void writeXml(std::vector<XmlElement>& out, const R& record, const R& defaults) const {
    ops_->writeXml(out, record, defaults, name_, nullWritesDefault_);
  }

 private:
  struct Ops {
    virtual ~Ops() = default;
    virtual FieldKind kind() const = 0;
    virtual bool nullable() const = 0;
    virtual bool isNull(const R&) const = 0;
    virtual Json toJson(const R&) const = 0;
    virtual void fromJson(R&, const Json&, const std::string&) const = 0;
    virtual void consume(R&, const Json&, const R&, const std::string&) const = 0;
    virtual bool equals(const R&, const R&) const = 0;
    virtual void copy(R&, const R&) const = 0;
    virtual zelvat::Value toStored(const R&) const = 0;
    virtual void fromStored(R&, const zelvat::Value&, const std::string&) const = 0;
    virtual bool setNull(R&) const = 0;
    virtual void writeXml(std::vector<XmlElement>&, const R&, const R&, const std::string&, bool) const = 0;
  };

  template <class M>
  struct Member final : Ops {
    using F = cfgfield::FieldOps<M>;
    explicit Member(M R::*m) : member(m) {}
    FieldKind kind() const override { return F::kind; }
    bool nullable() const override { return F::nullable; }
    bool isNull(const R& r) const override { return F::isNull(r.*member); }
    Json toJson(const R& r) const override { return F::toJson(r.*member); }
    void fromJson(R& r, const Json& j, const std::string& name) const override {
      r.*member = F::fromJson(j, r.*member, name);
    }
    void consume(R& r, const Json& j, const R& defaults, const std::string& name) const override {
      r.*member = F::consume(j, defaults.*member, name);
    }
    bool equals(const R& a, const R& b) const override { return F::equals(a.*member, b.*member); }
    void copy(R& target, const R& source) const override { target.*member = source.*member; }
    zelvat::Value toStored(const R& r) const override { return cfgstored::StoredFieldOps<M>::toStored(r.*member); }
    void fromStored(R& r, const zelvat::Value& v, const std::string& name) const override {
      cfgstored::StoredFieldOps<M>::fromStored(r.*member, v, name);
    }
    bool setNull(R& r) const override { return cfgstored::StoredFieldOps<M>::setNull(r.*member); }
    void writeXml(std::vector<XmlElement>& out, const R& r, const R& defaults, const std::string& name,
                  bool nullWritesDefault) const override {
      cfgxml::FieldXml<M>::write(out, name, r.*member, defaults.*member, nullWritesDefault);
    }
    M R::*member;
  };

  std::string name_;
  std::string jsonKey_;
  std::shared_ptr<const Ops> ops_;
  EqualsFn equals_;
  bool attribute_ = false;
  bool defaultWhenAbsent_ = false;
  bool nullWritesDefault_ = false;
  bool inJson_ = true;
  std::optional<int> storedNumber_;
  bool missingKeepsNew_ = false;
};

template <class R, class M>
FieldDescriptor<R> field(std::string name, M R::*member) {
  return FieldDescriptor<R>(std::move(name), member);
}

template <class R>
class FieldTable {
 public:
  FieldTable(std::initializer_list<FieldDescriptor<R>> fields) : fields_(fields) {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (fields_[i].name() == fields_[j].name()) throw std::logic_error("field listed twice: " + fields_[i].name());
      }
    }
  }

  std::size_t size() const { return fields_.size(); }
  typename std::vector<FieldDescriptor<R>>::const_iterator begin() const { return fields_.begin(); }
  typename std::vector<FieldDescriptor<R>>::const_iterator end() const { return fields_.end(); }
  const FieldDescriptor<R>* find(std::string_view name) const {
    for (const auto& f : fields_) {
      if (f.name() == name) return &f;
    }
    return nullptr;
  }

 private:
  std::vector<FieldDescriptor<R>> fields_;
};

// JSON form of a record from its table: every field in JSON under its key,
// null where it holds null.
template <class R>
Json recordToJson(const FieldTable<R>& table, const R& record) {
  Json map = Json::object();
  for (const auto& f : table) {
    if (f.inJson()) map[f.jsonKeyName()] = f.toJson(record);
  }
  return map;
}

// Reads the keys that a JSON form holds into the record (strictly); keys it
// lacks leave their fields as they are.
template <class R>
void recordFromJson(const FieldTable<R>& table, R& record, const Json& map) {
  if (!map.is_object()) throw ConfigFormatError("a record must be a map, got " + std::string(map.type_name()));
  for (const auto& f : table) {
    if (!f.inJson()) continue;
    auto it = map.find(f.jsonKeyName());
    if (it != map.end()) f.fromJson(record, *it);
  }
}

// Every field equal by value (a field's own comparison where it has one).
template <class R>
bool recordFieldsEqual(const FieldTable<R>& table, const R& a, const R& b) {
  for (const auto& f : table) {
    if (!f.equals(a, b)) return false;
  }
  return true;
}

// Fields marked defaultWhenAbsent that hold null take the given defaults.
template <class R>
void completeAbsentFields(const FieldTable<R>& table, R& record, const R& defaults) {
  for (const auto& f : table) {
    if (f.readsDefaultWhenAbsent() && f.isNull(record)) f.copy(record, defaults);
  }
}

// The settings-XML element of a record: attribute fields as attributes (the
// empty text for null), every other field as its element, in table order.
template <class R>
XmlElement sectionXml(const std::string& name, const R& record) {
  static const R defaults{};
  XmlElement element;
  element.name = name;
  for (const auto& f : R::fields()) {
    if (f.isAttribute()) {
      element.attributes.emplace_back(f.name(), f.isNull(record) ? std::string() : cfgread::textForm(f.toJson(record)));
    } else {
      f.writeXml(element.children, record, defaults);
    }
  }
  return element;
}
