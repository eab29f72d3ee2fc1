/*
 * Turns dates, big integers and durations into bytes and back, and holds the text forms of the
 * first two. Times are kept in memory as microseconds but written as milliseconds, so a round trip
 * drops the finer part. Each read() takes the fields in the order its write() put them and throws
 * on values out of range or malformed.
 */
#include "zelvat_ce/adapters/builtin_adapters.h"

#include <cstdint>
#include <ctime>

#include "zelvat_ce/binary/binary_reader.h"
#include "zelvat_ce/binary/binary_writer.h"
#include "zelvat_ce/util/zelvat_error.h"

namespace zelvat {

namespace {
constexpr int64_t kMaxMillis = 8640000000000000LL;

// Rounds down, also before 1970: -1500 gives -2, where plain division would give -1.
int64_t floorMillis(int64_t micros) {
  int64_t q = micros / 1000;
  if (micros % 1000 != 0 && micros < 0) --q;
  return q;
}

// The limit also keeps the callers' `* 1000` within 64 bits: 8.64e18 is below the maximum of about
// 9.22e18.
int64_t readMillis(BinaryReader& reader) {
  int64_t ms = reader.readInt();
  if (ms < -kMaxMillis || ms > kMaxMillis)
    throw RangeError("Invalid value: " + std::to_string(ms) + " is not in the range -" + std::to_string(kMaxMillis) +
                     ".." + std::to_string(kMaxMillis) + " (milliseconds since epoch)");
  return ms;
}

// An empty text, a lone "-" and a leading "+" all fail.
bool validDecimal(const std::string& s) {
  size_t i = !s.empty() && s[0] == '-' ? 1 : 0;
  if (i >= s.size()) return false;
  for (; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}
}  // namespace

std::string DateTime::toString() const {
  int64_t ms = floorMillis(micros);
  // Rounds down to whole seconds: -1 ms gives -1, and so does -1000 ms.
  std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm tm{};
  if (utc) gmtime_r(&secs, &tm); else localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  // Never negative, as secs was rounded down: -1500 us gives second -1 and the fraction 998500.
  int64_t frac = micros - static_cast<int64_t>(secs) * 1000000;
  char out[96];
  std::snprintf(out, sizeof out, "%s.%06lld%s", buf, static_cast<long long>(frac), utc ? "Z" : "");
  return out;
}

BigInt::BigInt(const std::string& decimalText) : decimal_(decimalText) {
  if (!validDecimal(decimal_)) throw FormatError("Could not parse BigInt: " + decimalText);
  // One canonical form: no leading zeros, no negative zero.
  bool neg = decimal_[0] == '-';
  size_t first = neg ? 1 : 0;
  // "-007" becomes "-7"; "000" and "-0" both become "0", so equals() can compare the texts.
  size_t nz = decimal_.find_first_not_of('0', first);
  std::string digits = nz == std::string::npos ? "0" : decimal_.substr(nz);
  decimal_ = (neg && digits != "0" ? "-" : "") + digits;
}

Value DateTimeWithTimezoneAdapter::read(BinaryReader& reader) const {
  int64_t ms = readMillis(reader);
  bool utc = reader.readBool();
  return Value::object<DateTime>(ms * 1000, utc);
}

void DateTimeWithTimezoneAdapter::write(BinaryWriter& writer, const Value& value) const {
  const auto* d = value.objectAs<DateTime>();
  writer.writeInt(floorMillis(d->micros));
  writer.writeBool(d->utc);
}

Value DateTimeAdapter::read(BinaryReader& reader) const {
  return Value::object<DateTimeWithoutTZ>(readMillis(reader) * 1000, false);
}

void DateTimeAdapter::write(BinaryWriter& writer, const Value& value) const {
  writer.writeInt(floorMillis(value.objectAs<DateTime>()->micros));
}

Value BigIntAdapter::read(BinaryReader& reader) const {
  int n = reader.readByte();
  std::string text = reader.readString(n);
  if (!validDecimal(text)) throw FormatError("Could not parse BigInt: " + text);
  return Value::object<BigInt>(text);
}

void BigIntAdapter::write(BinaryWriter& writer, const Value& value) const {
  const std::string& text = value.objectAs<BigInt>()->decimal();
  // The length is one byte; a longer number cannot be stored faithfully.
  if (text.size() > 255) throw ZelvatError("BigInt values with more than 255 characters cannot be stored.");
  writer.writeByte(static_cast<uint8_t>(text.size()));
  writer.writeString(text, false);
}

Value DurationAdapter::read(BinaryReader& reader) const {
  int64_t ms = reader.readInt();
  // Checked before multiplying, since the product in microseconds could overflow.
  if (ms > INT64_MAX / 1000 || ms < INT64_MIN / 1000) throw RangeError("Duration out of range: " + std::to_string(ms) + " ms");
  return Value::object<Duration>(ms * 1000);
}

void DurationAdapter::write(BinaryWriter& writer, const Value& value) const {
  // Truncates toward zero, unlike the dates: -1500 us is written as -1.
  writer.writeInt(value.objectAs<Duration>()->micros / 1000);
}

}  // namespace zelvat
