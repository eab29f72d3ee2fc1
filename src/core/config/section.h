#pragma once
// Section<R>: the FillFromMap machinery for a record type R that describes
// its fields in one table. R provides
//   static constexpr const char* kInnerMapName;
//   static const FieldTable<R>& fields();
// and a constructor without arguments that sets every field to its default.
#include <memory>
#include <string>

#include "config/field_table.h"
#include "config/fill_from_map.h"

template <class R>
class Section : public FillFromMap {
 public:
  std::string innerMapName() const override { return R::kInnerMapName; }

  FieldAccessors getFieldAccessors() override {
    auto defaults = std::make_shared<const R>();
    FieldAccessors accessors;
    for (const auto& f : R::fields()) {
      accessors.add(FieldAccessor(std::make_shared<const Bound>(&f, self(), defaults)));
    }
    return accessors;
  }

  Json toMap() const override {
    Json map = Json::object();
    std::unique_ptr<R> defaults;  // made only when a field holds null
    for (const auto& f : R::fields()) {
      if (f.isNull(self())) {
        if (!defaults) defaults = std::make_unique<R>();
        map[f.name()] = f.toJson(*defaults);
      } else {
        map[f.name()] = f.toJson(self());
      }
    }
    return map;
  }

  bool equals(const FillFromMap& other) const override {
    if (this == &other) return true;
    if (const R* same = dynamic_cast<const R*>(&other)) return recordFieldsEqual(R::fields(), self(), *same);
    // Another kind of section: compare by the plain maps, a field the other
    // lacks counting as null.
    const Json mine = toMap();
    const Json theirs = other.toMap();
    for (auto it = mine.begin(); it != mine.end(); ++it) {
      auto found = theirs.find(it.key());
      if (*it != (found == theirs.end() ? Json(nullptr) : *found)) return false;
    }
    return true;
  }

  // A record read from the store lacks the fields added after it was
  // written; those whose users rely on a value take the default here.
  void completeAbsentFields() { ::completeAbsentFields(R::fields(), self(), R()); }

  friend bool operator==(const R& a, const R& b) { return a.equals(b); }

 protected:
  Section() = default;

 private:
  const R& self() const { return static_cast<const R&>(*this); }
  R& self() { return static_cast<R&>(*this); }

  class Bound final : public FieldAccessor::Impl {
   public:
    Bound(const FieldDescriptor<R>* f, R& record, std::shared_ptr<const R> defaults)
        : f_(f), record_(&record), defaults_(std::move(defaults)) {}
    const std::string& name() const override { return f_->name(); }
    FieldKind kind() const override { return f_->kind(); }
    bool nullable() const override { return f_->nullable(); }
    bool isAttribute() const override { return f_->isAttribute(); }
    std::optional<int> storedNumber() const override { return f_->storedNumber(); }
    bool isNull() const override { return f_->isNull(*record_); }
    Json get() const override { return f_->toJson(*record_); }
    Json getDefault() const override { return f_->toJson(*defaults_); }
    void consume(const std::string& name, const Json& value) const override {
      f_->consume(*record_, value, *defaults_, name);
    }

   private:
    const FieldDescriptor<R>* f_;
    R* record_;
    std::shared_ptr<const R> defaults_;
  };
};
