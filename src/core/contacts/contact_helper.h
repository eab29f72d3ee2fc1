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

class ContactsCacheImpl;

class ContactHelper {
 public:
  // The JSON text of an LDAP or EWS contact; "" (INFO line) for others.
  static std::string contactToJsonString(const Contact& contact);
  // An LDAP entry for a map with "dn", an EWS contact for one with
  // "contact" (its authorization from `account`); none (INFO) otherwise.
  static std::optional<SourceRecord> contactFromJson(const Json& json, const ContactsAccount* account = nullptr);
  // The records of the account's copy; texts that are no JSON are skipped.
  static SourceRecords readCopy(const SyncContactsMap& copies, const ContactsAccount& account);
  // The copies with those of the configured LDAP and EWS accounts replaced
  // by their cached contacts and those of other accounts removed; none when
  // nothing changed.
  static std::optional<SyncContactsMap> updatedCopies(const SyncContactsMap& stored, const ContactsCacheImpl& cache,
                                                     const ContactsAccountMap& configured);
};

// "Basic " and the Base64 of user ":" password (the account's "user" and
// "password" properties), as EWS requests carry it.
std::string ewsBasicAuth(const ContactsAccount& account);

}  // namespace contacts
