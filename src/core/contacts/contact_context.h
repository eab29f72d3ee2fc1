#pragma once
// Per-worker state that the contact model reads but does not own: whether
// the registrar is the maker's PBX line (set by call control in the main
// worker and by the account in the SIP worker), the sort style of names
// (set by the worker's contacts manager) and how a local contact is stored
// (the contacts manager's store).
#include <functional>

#include "config/local_contact.h"
#include "runtime/task.h"

namespace contacts {

enum class ContactsSortStyle { firstname, lastname };

bool registrarIsMakersPbx();
void setRegistrarIsMakersPbx(bool value);

ContactsSortStyle currentSortStyle();
void setCurrentSortStyle(ContactsSortStyle style);

// Stores one local contact; yields whether it was stored.
using LocalContactStore = std::function<rt::Task<bool>(LocalContact)>;
// Installs the worker's store; an empty function removes it.
void setLocalContactStore(LocalContactStore store);
// Through the installed store; false (with an INFO line) when there is none.
rt::Task<bool> storeLocalContact(LocalContact contact);

}  // namespace contacts
