/*
 * Converts a SIP status to and from JSON, prints it, and hashes it by code alone to match its
 * equality.
 */
#include "config/sip_status.h"

#include <cstdint>
#include <functional>

#include "config/config_error.h"

const FieldTable<SipStatus>& SipStatus::fields() {
  // A stored number must stay with its field, since records already written find their fields by
  // it.
  static const FieldTable<SipStatus> table{
      field("code", &SipStatus::code).storedAs(0),
      field("text", &SipStatus::text).storedAs(1),
  };
  return table;
}

std::optional<SipStatus> SipStatus::fromJson(const Json& map) {
  if (map.is_null()) return std::nullopt;
  if (!map.is_object()) throw ConfigFormatError("SipStatus must be a map");
  SipStatus status;
  if (auto it = map.find("code"); it != map.end() && !it->is_null()) {
    // The unsigned check comes on top because 18446744073709551615 read as a signed 64-bit value
    // becomes -1 and would pass the range test.
    if (!it->is_number_integer() || it->get<std::int64_t>() < INT32_MIN || it->get<std::int64_t>() > INT32_MAX ||
        (it->is_number_unsigned() && it->get<std::uint64_t>() > INT32_MAX)) {
      throw ConfigFormatError("SipStatus code must be an integer");
    }
    status.code = it->get<int>();
  }
  if (auto it = map.find("text"); it != map.end() && !it->is_null()) {
    if (!it->is_string()) throw ConfigFormatError("SipStatus text must be a text");
    status.text = it->get<std::string>();
  }
  return status;
}

Json SipStatus::toJson() const {
  // Both keys are written even when absent, as null, which fromJson reads back as an absent part.
  return Json{{"code", code ? Json(*code) : Json(nullptr)}, {"text", text ? Json(*text) : Json(nullptr)}};
}

std::string SipStatus::toString() const {
  return (code ? std::to_string(*code) : "null") + "/" + (text ? *text : "null");
}

std::size_t SipStatus::hashCode() const {
  // Equal statuses need equal hashes, so statuses without a code share one.
  return code ? std::hash<int>()(*code) : 0x5eed5eedU;
}
