/*
 * Converts the push tokens to and from JSON; writing keeps both keys, with null for a missing
 * token.
 */
#include "callkeep/tokens.h"

#include "pj/messages/json_fields.h"

std::optional<Tokens> Tokens::fromJson(const Json& map) {
  if (map.is_null()) return std::nullopt;
  return Tokens{pj::optionalText(map, "firebaseToken"), pj::optionalText(map, "pushkitToken")};
}

Json Tokens::toJson() const {
  return Json{{"firebaseToken", firebaseToken ? Json(*firebaseToken) : Json()},
              {"pushkitToken", pushkitToken ? Json(*pushkitToken) : Json()}};
}
