#pragma once
// Which directory logins the calling worker runs now (Google token polling,
// the Microsoft browser login). An account stored "pending" without one was
// left by an interrupted run and may start again.
#include <optional>
#include <string>

#include "config/config_value.h"
#include "config/contacts_account.h"

namespace contacts {

void setLoginRunning(const std::string& uuid, bool running);
bool isLoginRunning(const std::string& uuid);

// The section with every google and outlook account left "pending" without a
// running login set back to "todo"; none when nothing changed.
std::optional<ContactsAccountMap> withInterruptedLoginsReset(const ContactsAccountMap& accounts);

}  // namespace contacts
