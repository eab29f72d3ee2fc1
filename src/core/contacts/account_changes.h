#pragma once
// What a directory service writes about its account (its login, its count,
// why its last fetch failed): property changes written into the accounts
// section as it is stored when they are written, never into an older copy.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config_value.h"
#include "config/contacts_account.h"
#include "runtime/task.h"

namespace contacts {

// A value sets the property; none removes it.
using AccountChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

void applyChanges(ContactsAccount& account, const AccountChanges& changes);

// Writes `changes` into the account `uuid` of the accounts section as
// stored now: edits made meanwhile (also to this account) stay, and an
// account deleted meanwhile stays deleted (none then). Gives the section
// as stored.
rt::Task<std::optional<ContactsAccountMap>> storeAccountChanges(std::string uuid, AccountChanges changes);

}  // namespace contacts
