#pragma once
// The ten configuration sections. A value's name is the key of its section
// in the "config" box and the name a configuration listener asks for.
#include "config/enum_names.h"

enum class CfgCat {
  identity,
  userInterface,
  provisioning,
  contactsAccounts,  // map account uuid -> ContactsAccount
  sound,
  telephony,
  contacts,          // map contact uuid -> LocalContact
  messaging,
  generalSettings,
  syncContacts,      // map account uuid -> list of texts
};

template <>
struct EnumInfo<CfgCat> {
  static constexpr std::string_view typeName = "CfgCat";
  static constexpr std::array<std::string_view, 10> names{
      "identity",  "userInterface", "provisioning", "contactsAccounts", "sound",
      "telephony", "contacts",      "messaging",    "generalSettings",  "syncContacts"};
};
