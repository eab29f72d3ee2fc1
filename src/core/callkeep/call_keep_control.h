#pragma once
// The mobile call kit's end reasons and the push service's background
// entry point. Neither service exists on the desktop: the wake-up path that
// uses them is never taken, and the handler stops at its first step.
#include <string>

#include "config/sip_status.h"
#include "helper/json.h"
#include "runtime/task.h"

// The value is the reason code handed to the call kit; codes in between
// belong to reasons this system never uses.
enum class DisconnectCause { error = 1, remote = 3, rejected = 6, busy = 7, answeredElsewhere = 11 };

// "DisconnectCause.busy".
std::string disconnectCauseText(DisconnectCause cause);
// 486/600 busy, 200 with "elsewhere" in the reason answeredElsewhere,
// 603/607 rejected, 487 and 6 remote, anything else error.
DisconnectCause disconnectCauseFromCallStatus(const SipStatus& status);

// Hands a push message to the SIP worker's "firebasePort" and waits up to
// 25 s for its answer. Without that port (always, on the desktop): a
// WARNING and nothing else.
rt::Task<void> firebaseMessagingBackgroundHandler(Json data);
