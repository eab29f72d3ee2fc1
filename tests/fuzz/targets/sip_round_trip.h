#pragma once
// A SIP message object read, written and read again must give the same
// JSON; a difference stops the fuzzer. Refusals (wrong member types, a
// header key of the workers' form that is no JSON) are fine.
#include <exception>

#include "helper/json.h"
#include "pj/types/sip_message.h"

inline void expectSipMessageRoundTrip(const Json& map) {
  try {
    if (auto message = pj::SipMessage::from(map)) {
      Json json = message->toJson();
      auto again = pj::SipMessage::from(json);
      if (!again || again->toJson() != json) __builtin_trap();
    }
  } catch (const std::exception&) {
  }
}
