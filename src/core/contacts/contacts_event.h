#pragma once
// What the contacts cache and the contacts manager announce. The kinds are
// positions (0, 1, 2) that listeners filter by; their order is fixed.
#include <set>

#include "config/contacts_account.h"
#include "helper/observe.h"

namespace contacts {

enum class ContactsEventType { contactsAccountsChanged, contactsCacheUpChanged, syncStateChanged };

// For contactsAccountsChanged: the kinds of the accounts added, removed or
// changed; empty for the other kinds.
using ContactsEvent = ChangeEvent<ContactsEventType, std::set<ContactsAccountType>>;

inline constexpr int kContactsEventKinds = 3;

}  // namespace contacts
