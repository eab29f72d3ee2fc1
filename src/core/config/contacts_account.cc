/*
 * Gives a directory account its field table, its uuid and its lookups for display name and login
 * state. The table supplies conversion, comparison and stored numbers for the members, while the
 * methods read those members directly. Login state has no member of its own: it is a text in the
 * properties map, which both the comparison and authState() look up there.
 */
#include "config/contacts_account.h"

#include "config/uuid_gen.h"
#include "l10n/s.h"

namespace {

bool loginAccount(ContactsAccountType type) {
  return type == ContactsAccountType::google || type == ContactsAccountType::ews ||
         type == ContactsAccountType::outlook;
}

// Accounts with a login change their tokens and addresses on their own; only
// a changed login state makes them a different account. Others compare all.
bool samePropertiesAs(const ContactsAccount& self, const ContactsAccount& other) {
  // Only self's type picks the rule; the type field has its own comparison in the table.
  if (loginAccount(self.type)) {
    const std::string* mine = self.properties.find(ContactsAccount::kAuthStateKey);
    const std::string* theirs = other.properties.find(ContactsAccount::kAuthStateKey);
    // Two accounts that both lack the entry count as equal; an entry on one side only makes them
    // differ.
    if (!mine || !theirs) return !mine && !theirs;
    return *mine == *theirs;
  }
  return self.properties == other.properties;
}

}  // namespace

const FieldTable<ContactsAccount>& ContactsAccount::fields() {
  static const FieldTable<ContactsAccount> table{
      field("uuid", &ContactsAccount::uuid).attribute().storedAs(0).missingKeepsNew(),
      field("type", &ContactsAccount::type).storedAs(1),
      field("name", &ContactsAccount::name).storedAs(2),
      field("properties", &ContactsAccount::properties).equalWhen(samePropertiesAs).storedAs(3),
  };
  return table;
}

// An empty text counts as a given uuid and is kept; only nullopt makes a new one.
ContactsAccount::ContactsAccount(std::optional<std::string> id) : uuid(id ? std::move(*id) : newTimeUuid()) {}

std::string ContactsAccount::getSafeName() const {
  if (!name.empty()) return name;
  const S& texts = S::current();
  switch (type) {
    case ContactsAccountType::ldap:
      return texts.ldap();
    case ContactsAccountType::google:
      return texts.google();
    case ContactsAccountType::ews:
      return texts.ews();
    case ContactsAccountType::outlook:
      return texts.outlook();
    case ContactsAccountType::unknown:
      break;
  }
  // Reached with an empty name and an unknown kind, so the result is the empty text.
  return name;
}

AuthState ContactsAccount::authState() const {
  const std::string* state = properties.find(kAuthStateKey);
  if (!state) return AuthState::todo;
  return enumByName<AuthState>(*state).value_or(AuthState::todo);
}
