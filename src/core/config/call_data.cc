#include "config/call_data.h"

#include <functional>

#include "runtime/clock.h"

const FieldTable<CallData>& CallData::fields() {
  static const FieldTable<CallData> table{
      field("uri", &CallData::uri),
      field("direction", &CallData::direction),
      field("state", &CallData::state),
      field("start", &CallData::start),
      field("duration", &CallData::duration),
      field("hidden", &CallData::hidden),
      field("group", &CallData::group),
      field("via", &CallData::viaText),
      field("lastStatus", &CallData::lastStatus),
      field("terminatedLocally", &CallData::terminatedLocally),
      field("isNew", &CallData::isNew),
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
  std::size_t h = std::hash<int>()(static_cast<int>(direction));
  h = h * 31 + std::hash<std::int64_t>()(start);
  h = h * 31 + std::hash<std::string>()(uri);
  return h;
}
