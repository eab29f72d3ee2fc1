#pragma once
// The status line of a refer NOTIFY's sipfrag ("SIP/2.0 182 Queued"), as the
// far end reported its transfer's progress. liblinphone reads each sipfrag
// into a call state (100, 180, 183, 200, or 500 for every failure); the
// request screen holds the sipfrag's own code and reason here while
// liblinphone handles that NOTIFY, which is when it reports the transfer's
// state.
#include <optional>
#include <string>
#include <utility>

#include <belle-sip/belle-sip.h>

namespace pjw {

// The code and reason of a sipfrag body's status line; none for any other
// body (a reason is cut at 128 bytes).
std::optional<std::pair<int, std::string>> sipfragStatus(const std::string& body);

// While liblinphone handles a NOTIFY of the "refer" event: its sipfrag's
// status. Engine thread.
const std::optional<std::pair<int, std::string>>& referProgressUnderWay();

// Holds the NOTIFY's sipfrag status (if it is one) for the scope's lifetime.
class ReferNotifyScope {
 public:
  explicit ReferNotifyScope(const belle_sip_request_t* notify);
  ~ReferNotifyScope();
  ReferNotifyScope(const ReferNotifyScope&) = delete;
  ReferNotifyScope& operator=(const ReferNotifyScope&) = delete;
};

}  // namespace pjw
