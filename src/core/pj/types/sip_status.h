#pragma once
// Status code and reason phrase of a SIP response.
#include <optional>
#include <string>

#include "helper/json.h"

namespace pj {

struct SipStatus {
  std::optional<int> code;
  std::optional<std::string> text;

  bool operator==(const SipStatus&) const = default;

  Json toJson() const {
    return Json{{"code", code ? Json(*code) : Json(nullptr)}, {"text", text ? Json(*text) : Json(nullptr)}};
  }
};

}  // namespace pj
