#pragma once
// A directory account ("contactsAccount"), kept in the map section
// "contactsAccounts" under its uuid.
#include "config/stored_type.h"
#include <optional>
#include <string>

#include "config/enum_names.h"
#include "config/ordered_map.h"
#include "config/section.h"

enum class ContactsAccountType { unknown, ldap, google, ews, outlook };

template <>
struct EnumInfo<ContactsAccountType> {
  static constexpr std::string_view typeName = "ContactsAccountType";
  static constexpr std::array<std::string_view, 5> names{"unknown", "ldap", "google", "ews", "outlook"};
};

// Login state of an account, kept by name under "authState" in its
// properties; an absent entry counts as todo.
enum class AuthState { todo, pending, done };

template <>
struct EnumInfo<AuthState> {
  static constexpr std::string_view typeName = "AuthState";
  static constexpr std::array<std::string_view, 3> names{"todo", "pending", "done"};
};

class ContactsAccount : public Section<ContactsAccount> {
 public:
  static constexpr const char* kInnerMapName = "contactsAccount";
  static constexpr const char* kAuthStateKey = "authState";
  // Why the account's last directory fetch failed (none after a complete one).
  static constexpr const char* kErrorMsgKey = "errorMsg";
  static const FieldTable<ContactsAccount>& fields();

  // Without a uuid the account gets a new time-based one.
  explicit ContactsAccount(std::optional<std::string> uuid = std::nullopt);

  std::string uuid;
  ContactsAccountType type = ContactsAccountType::unknown;
  std::string name;
  OrderedMap<std::string> properties;

  // The name, or the localized name of the account's kind when it has none.
  std::string getSafeName() const;
  AuthState authState() const;
};

// Stored type ids (fixed forever).
STORED_TYPE(ContactsAccountType, 8)
STORED_TYPE(ContactsAccount, 9)
