#pragma once
// The last SIP status of a call or a registration: code and reason phrase.
// Two statuses are equal when their codes are; the text is not compared.
#include "config/stored_type.h"
#include <cstddef>
#include <optional>
#include <string>

#include "config/field_table.h"
#include "helper/json.h"

class SipStatus {
 public:
  static const FieldTable<SipStatus>& fields();

  std::optional<int> code;
  std::optional<std::string> text;

  SipStatus() = default;
  SipStatus(std::optional<int> code, std::optional<std::string> text) : code(code), text(std::move(text)) {}

  // None for null; {"code": integer or null, "text": text or null}, absent
  // keys leave the part absent. Throws ConfigFormatError for other kinds.
  static std::optional<SipStatus> fromJson(const Json& map);
  Json toJson() const;
  // "486/Busy Here"; an absent part prints as null.
  std::string toString() const;
  std::size_t hashCode() const;

  friend bool operator==(const SipStatus& a, const SipStatus& b) { return a.code == b.code; }
};

template <>
struct std::hash<SipStatus> {
  std::size_t operator()(const SipStatus& status) const { return status.hashCode(); }
};

// Stored type ids (fixed forever).
STORED_TYPE(SipStatus, 29)
