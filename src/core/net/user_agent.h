#pragma once
// The one user-agent text of the program: SIP and every HTTP request send it.

namespace net {

inline constexpr const char* kUserAgent = "Marivelt Softphone linux/1.6.2";

}  // namespace net
