/*
 * Declares the adapters that pair a value type with its type id and its byte form. The ids differ
 * from one another, and read() and write() of one adapter must change together.
 */
#pragma once
// The engine's four adapters, registered as internal ids by every store front.
#include "zelvat_ce/adapters/builtin_types.h"
#include "zelvat_ce/registry/type_adapter.h"

namespace zelvat {

// Stores the UTC flag after the milliseconds, so a moment comes back in the same mode.
class DateTimeWithTimezoneAdapter : public TypedAdapter<DateTime> {
 public:
  DateTimeWithTimezoneAdapter() : TypedAdapter("DateTime") {}
  int typeId() const override { return 18; }
  std::string name() const override { return "DateTimeWithTimezoneAdapter"; }
  Value read(BinaryReader& reader) const override;
  void write(BinaryWriter& writer, const Value& value) const override;
};

// Its value type derives from DateTime, but equals() compares the exact types, so values read by
// the two date adapters never match.
class DateTimeAdapter : public TypedAdapter<DateTimeWithoutTZ> {
 public:
  DateTimeAdapter() : TypedAdapter("DateTimeWithoutTZ") {}
  int typeId() const override { return 16; }
  std::string name() const override { return "DateTimeAdapter"; }
  Value read(BinaryReader& reader) const override;
  void write(BinaryWriter& writer, const Value& value) const override;
};

// Stored as decimal text behind a length byte, so at most 255 characters, sign included.
class BigIntAdapter : public TypedAdapter<BigInt> {
 public:
  BigIntAdapter() : TypedAdapter("BigInt") {}
  int typeId() const override { return 17; }
  std::string name() const override { return "BigIntAdapter"; }
  Value read(BinaryReader& reader) const override;
  void write(BinaryWriter& writer, const Value& value) const override;
};

class DurationAdapter : public TypedAdapter<Duration> {
 public:
  DurationAdapter() : TypedAdapter("Duration") {}
  int typeId() const override { return 20; }
  std::string name() const override { return "DurationAdapter"; }
  Value read(BinaryReader& reader) const override;
  void write(BinaryWriter& writer, const Value& value) const override;
};

}  // namespace zelvat
