/*
 * Keeps one set of account uuids per thread, marked while their login runs, and uses it to tell a
 * live "pending" state from a stale one.
 */
#include "contacts/login_activity.h"

#include <set>

namespace contacts {
namespace {
std::set<std::string>& running() {
  thread_local std::set<std::string> uuids;
  return uuids;
}
}  // namespace

void setLoginRunning(const std::string& uuid, bool isRunning) {
  if (isRunning) {
    running().insert(uuid);
  } else {
    running().erase(uuid);
  }
}

bool isLoginRunning(const std::string& uuid) { return running().contains(uuid); }

std::optional<ContactsAccountMap> withInterruptedLoginsReset(const ContactsAccountMap& accounts) {
  ContactsAccountMap result = accounts;
  bool changed = false;
  for (auto& [uuid, account] : result) {
    bool hasLogin = account.type == ContactsAccountType::google || account.type == ContactsAccountType::outlook;
    if (!hasLogin || account.authState() != AuthState::pending || isLoginRunning(uuid)) continue;
    account.properties.set(ContactsAccount::kAuthStateKey, "todo");
    changed = true;
  }
  if (!changed) return std::nullopt;
  return result;
}

}  // namespace contacts
