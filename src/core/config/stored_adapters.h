#pragma once
// The store adapters of the application's records and enumerations, driven
// by the records' field tables: one generic adapter per kind, instantiated
// once per stored type (IdentityAdapter, DirectionAdapter, ...).
//
// Stored form of a record (after its stored type id):
//   field count (1 byte), then per field in ascending field number:
//   field number (1 byte), the field's value through the generic writer
//   (its own stored type id and payload; null is the type id 0 alone).
// Every field is written, null or not. Reading takes the fields in any
// order (a number given twice: the later value wins), ignores numbers the
// type does not know, and fails with StoredTypeError for a field of the
// wrong kind or a missing/null field that must hold a value.
//
// Stored form of an enumeration value: one byte, its position. A byte that
// is no position reads as the first value.
#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/call_data.h"
#include "config/enum_names.h"
#include "config/field_table.h"
#include "config/stored_error.h"
#include "config/stored_type.h"
#include "zelvat_ce/binary/binary_reader.h"
#include "zelvat_ce/binary/binary_writer.h"
#include "zelvat_ce/registry/type_adapter.h"

// How a record is made before its stored fields are set.
template <class R>
struct StoredMake {
  static R make() { return R(); }
};
template <>
struct StoredMake<CallData> {
  static CallData make() { return CallData("", Direction::incoming); }
};

template <class R>
class RecordAdapter final : public zelvat::TypedAdapter<StoredValue<R>> {
 public:
  RecordAdapter() : zelvat::TypedAdapter<StoredValue<R>>(std::string(StoredType<R>::name)) {
    for (const auto& f : R::fields()) {
      auto number = f.storedNumber();
      if (!number || *number < 0 || *number > 255) {
        throw std::logic_error(std::string(StoredType<R>::name) + "." + f.name() + " has no stored field number");
      }
      fields_.push_back({*number, &f});
    }
    std::sort(fields_.begin(), fields_.end(), [](const Slot& a, const Slot& b) { return a.number < b.number; });
    for (std::size_t i = 1; i < fields_.size(); ++i) {
      if (fields_[i].number == fields_[i - 1].number) {
        throw std::logic_error(std::string(StoredType<R>::name) + ": field number given twice");
      }
    }
  }

  int typeId() const override { return StoredType<R>::typeId; }
  std::string name() const override { return std::string(StoredType<R>::name) + "Adapter"; }

  void write(zelvat::BinaryWriter& writer, const zelvat::Value& value) const override {
    const auto* stored = value.objectAs<StoredValue<R>>();
    if (!stored) throw StoredTypeError(name() + " cannot write " + value.typeName());
    writer.writeByte(static_cast<uint8_t>(fields_.size()));
    for (const auto& slot : fields_) {
      writer.writeByte(static_cast<uint8_t>(slot.number));
      writer.write(slot.field->toStored(stored->value));
    }
  }

  zelvat::Value read(zelvat::BinaryReader& reader) const override {
    const uint8_t count = reader.readByte();
    if (fields_.empty()) return value(StoredMake<R>::make());  // the count byte alone
    std::map<int, zelvat::Value> stored;
    for (int i = 0; i < count; ++i) {
      const int number = reader.readByte();
      stored[number] = reader.read();  // also values of unknown numbers must decode
    }
    R record = StoredMake<R>::make();
    for (const auto& slot : fields_) {
      auto it = stored.find(slot.number);
      const bool absent = it == stored.end() || it->second.isNull();
      if (absent) {
        if (slot.field->storedMissingKeepsNew()) continue;
        if (slot.field->setNull(record)) continue;
        throw StoredTypeError(std::string(StoredType<R>::name) + ": field " + std::to_string(slot.number) + " (" +
                              slot.field->name() + ") must hold a value but is " +
                              (it == stored.end() ? "missing" : "null"));
      }
      try {
        slot.field->fromStored(record, it->second);
      } catch (const StoredTypeError& e) {
        throw StoredTypeError(std::string(StoredType<R>::name) + ": " + e.detail());
      }
    }
    return value(std::move(record));
  }

 private:
  struct Slot {
    int number;
    const FieldDescriptor<R>* field;
  };
  static zelvat::Value value(R record) {
    return zelvat::Value(std::shared_ptr<const zelvat::CustomValue>(std::make_shared<StoredValue<R>>(std::move(record))));
  }
  std::vector<Slot> fields_;
};

template <NamedEnum E>
class EnumAdapter final : public zelvat::TypedAdapter<StoredValue<E>> {
 public:
  EnumAdapter() : zelvat::TypedAdapter<StoredValue<E>>(std::string(StoredType<E>::name)) {}
  int typeId() const override { return StoredType<E>::typeId; }
  std::string name() const override { return std::string(StoredType<E>::name) + "Adapter"; }
  bool isEnumValue(const zelvat::CustomValue&) const override { return true; }

  void write(zelvat::BinaryWriter& writer, const zelvat::Value& value) const override {
    const auto* stored = value.objectAs<StoredValue<E>>();
    if (!stored) throw StoredTypeError(name() + " cannot write " + value.typeName());
    writer.writeByte(static_cast<uint8_t>(enumIndex(stored->value)));
  }

  zelvat::Value read(zelvat::BinaryReader& reader) const override {
    const E v = enumByIndex<E>(reader.readByte()).value_or(static_cast<E>(0));
    return zelvat::Value(std::shared_ptr<const zelvat::CustomValue>(std::make_shared<StoredValue<E>>(v)));
  }
};

// A record or enumeration as a box value, and back. fromStoredValue gives
// none for null and fails with StoredTypeError for a value of another type.
template <HasStoredType T>
zelvat::Value toStoredValue(const T& value) {
  return cfgstored::objectValue(value);
}

template <HasStoredType T>
std::optional<T> fromStoredValue(const zelvat::Value& value) {
  if (value.isNull()) return std::nullopt;
  if (const auto* stored = value.objectAs<StoredValue<T>>()) return stored->value;
  throw StoredTypeError("wanted " + std::string(StoredType<T>::name) + ", got " + value.typeName());
}
