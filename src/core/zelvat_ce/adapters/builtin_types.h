#pragma once
// Value types the engine stores through its own adapters.
#include <cstdint>
#include <string>

#include "zelvat_ce/binary/value.h"

namespace zelvat {

// A moment: microseconds since 1970-01-01 00:00 UTC, shown in UTC or local time.
class DateTime : public CustomValue {
 public:
  DateTime(int64_t microsSinceEpoch, bool isUtc) : micros(microsSinceEpoch), utc(isUtc) {}
  int64_t micros;
  bool utc;
  std::string typeName() const override { return "DateTime"; }
  bool equals(const CustomValue& o) const override {
    auto* d = dynamic_cast<const DateTime*>(&o);
    return d && typeid(*d) == typeid(*this) && d->micros == micros && d->utc == utc;
  }
  std::string toString() const override;
};

// A date-time stored without its UTC flag; reads back as local time.
class DateTimeWithoutTZ : public DateTime {
 public:
  using DateTime::DateTime;
  std::string typeName() const override { return "DateTimeWithoutTZ"; }
};

// An arbitrary-precision integer, kept as its decimal text ("-" and digits).
class BigInt : public CustomValue {
 public:
  // Throws FormatError unless the text is an optional "-" and at least one digit.
  explicit BigInt(const std::string& decimalText);
  const std::string& decimal() const { return decimal_; }
  std::string typeName() const override { return "BigInt"; }
  bool equals(const CustomValue& o) const override {
    auto* b = dynamic_cast<const BigInt*>(&o);
    return b && b->decimal_ == decimal_;
  }
  std::string toString() const override { return decimal_; }

 private:
  std::string decimal_;
};

// A signed span of microseconds.
class Duration : public CustomValue {
 public:
  explicit Duration(int64_t microseconds) : micros(microseconds) {}
  int64_t micros;
  std::string typeName() const override { return "Duration"; }
  bool equals(const CustomValue& o) const override {
    auto* d = dynamic_cast<const Duration*>(&o);
    return d && d->micros == micros;
  }
  std::string toString() const override { return std::to_string(micros) + "us"; }
};

}  // namespace zelvat
