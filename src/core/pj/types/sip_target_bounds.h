#pragma once
// What may become a SIP target (a call, a transfer, a subscription). The
// engine's URI parser takes time growing with the square of the text it
// reads ahead for a user part and of each host label, and the engine drops
// answers whose URIs pass its own limits (docs/wrapper.md): a longer target
// would hold the SIP thread for seconds, or its call would never be
// answered. Phone numbers and SIP users are far shorter.
#include <cstddef>
#include <optional>
#include <string>

#include "pj/types/named_uri.h"
#include "pj/types/sip_uri.h"

namespace pj {

struct SipTargetBounds {
  // The user part as printed (user, its parameters, a password), and the
  // host as printed: within the engine's 256 characters per word with room
  // for the scheme, the port and the transport parameter.
  static constexpr std::size_t kUserPart = 240;
  static constexpr std::size_t kHost = 200;
  // Letters, digits and '-' in a row outside parameters (a number, a user
  // name, a host label): the engine's limit.
  static constexpr std::size_t kRun = 64;
};

// Why `uri` cannot be a target ("a user part of 20000 characters"), or none.
// Linear in the URI's length.
std::optional<std::string> sipTargetBeyondBounds(const SipUri& uri);
// The same for a name-addr's URI; a URI of another scheme, read by the
// engine as one word, is held to the user part's bound.
std::optional<std::string> sipTargetBeyondBounds(const NamedUri& target);

}  // namespace pj
