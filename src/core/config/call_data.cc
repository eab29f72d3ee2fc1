/*
 * Converts call records to and from JSON through one field table and gives them a hash that fits
 * their equality. The table pairs each member with its JSON name and its storage number.
 */
#include "config/call_data.h"

#include <functional>

#include "runtime/clock.h"

// The storedAs numbers identify fields in records already written, so a new field needs an unused
// number and existing ones must stay as they are.
const FieldTable<CallData>& CallData::fields() {
  static const FieldTable<CallData> table{
      field("uri", &CallData::uri).storedAs(0),
      field("direction", &CallData::direction).storedAs(1),
      field("state", &CallData::state).storedAs(2),
      field("start", &CallData::start).storedAs(3),
      field("duration", &CallData::duration).storedAs(4),
      field("hidden", &CallData::hidden).storedAs(5),
      field("group", &CallData::group).storedAs(6),
      field("via", &CallData::viaText).storedAs(7),
      field("lastStatus", &CallData::lastStatus).storedAs(8),
      field("terminatedLocally", &CallData::terminatedLocally).storedAs(9),
      field("isNew", &CallData::isNew).storedAs(10),
  };
  return table;
}

CallData::CallData(std::string u, Direction d) : uri(std::move(u)), direction(d), start(rt::nowMillis()) {}

std::optional<pj::NamedUri> CallData::via() const {
  if (!viaText || viaText->empty()) return std::nullopt;
  return pj::NamedUri::parse1(*viaText, true);
}

void CallData::setVia(const std::optional<pj::NamedUri>& party) {
  if (party) {
    viaText = party->toString();
  } else {
    // Absent rather than empty text; via() reads both as no party.
    viaText.reset();
  }
}

Json CallData::toJson() const { return recordToJson(fields(), *this); }

std::optional<CallData> CallData::fromJson(const Json& map) {
  if (map.is_null()) return std::nullopt;
  if (!map.is_object() || !map.contains("uri") || !map.contains("direction")) {
    throw ConfigFormatError("CallData needs a map with uri and direction");
  }
  CallData record("", Direction::incoming);
  recordFromJson(fields(), record, map);
  return record;
}

std::size_t CallData::hashCode() const {
  // Covers the same three fields as operator==, so equal records hash alike. Changing state or
  // duration leaves the hash as it is, but changing start or uri does not: take a record out of a
  // hashed container first.
  std::size_t h = std::hash<int>()(static_cast<int>(direction));
  h = h * 31 + std::hash<std::int64_t>()(start);
  h = h * 31 + std::hash<std::string>()(uri);
  return h;
}
