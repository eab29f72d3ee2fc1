#pragma once
// Offline copies of LDAP and EWS contacts (the section "syncContacts": account
// uuid -> one JSON text per contact), shown when the directory cannot be
// reached. A copy holds no credential: the EWS authorization is rebuilt from
// the account when the copy is read. LDAP values that are not valid UTF-8
// are kept as Base64 (listed under "base64Values") so they read back byte
// for byte.
#include <optional>
#include <string>

#include "config/config_value.h"
#include "config/contacts_account.h"
#include "contacts/directory_service.h"
#include "helper/json.h"

namespace contacts {

struct EntryBounds;

class ContactHelper {
 public:
  // The JSON text of an LDAP or EWS contact; "" (INFO line) for others.
  static std::string contactToJsonString(const Contact& contact);
  // An LDAP entry for a map with "dn", an EWS contact for one with
  // "contact" (its authorization from `account`), bounded as a fetch bounds
  // them (tallied in `bounds`; an entry left out gives none); none (INFO)
  // otherwise.
  static std::optional<SourceRecord> contactFromJson(const Json& json, const ContactsAccount* account = nullptr,
                                                     EntryBounds* bounds = nullptr);
  // The records of the account's copy; texts that are no JSON are skipped,
  // and each record is bounded as a fetch bounds it (directory_entry_bounds.h).
  static SourceRecords readCopy(const SyncContactsMap& copies, const ContactsAccount& account);
  static SourceRecords readCopy(const std::vector<std::string>& texts, const ContactsAccount& account);
  // The texts of the account's copy in the stored section, none copied but
  // those.
  static std::vector<std::string> copyOf(const ConfigValue& copies, const std::string& uuid);
  // The texts of a copy of `contacts` (any thread: only the records,
  // which never change, are read).
  static std::vector<std::string> copyTexts(const std::vector<ContactPtr>& contacts);
  // The section as the box stores it, the texts moved into it.
  static ConfigValue storedCopies(SyncContactsMap copies);
  // The copies with the account `uuid`'s replaced by `texts` (an account
  // that shows none keeps its copy) and those of accounts no longer
  // configured as LDAP or EWS removed; none when nothing changed.
  static std::optional<SyncContactsMap> updatedCopies(const SyncContactsMap& stored, const std::string& uuid,
                                                     std::vector<std::string> texts,
                                                     const ContactsAccountMap& configured);
};

// "Basic " and the Base64 of user ":" password (the account's "user" and
// "password" properties), as EWS requests carry it.
std::string ewsBasicAuth(const ContactsAccount& account);

}  // namespace contacts
