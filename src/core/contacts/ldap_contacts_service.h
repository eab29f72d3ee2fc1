#pragma once
// The person entries of one LDAP directory account, read with libldap
// (OpenLDAP). One service per fetch: open (5 s), simple bind, one subtree
// search whose entries are handed to the worker as they arrive, close; the
// whole bounded by LdapLimits.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "contacts/directory_service.h"
#include "contacts/ldap_answer_framing.h"

namespace contacts {

class LdapContactsService : public DirectoryService {
 public:
  static constexpr auto kOpenLimit = std::chrono::seconds(5);
  // Longest silence of the server after the open before the fetch fails.
  static constexpr auto kSilenceLimit = std::chrono::seconds(30);
  static constexpr const char* kDefaultFilter = "(&(objectClass=*)(!(dc=*)))";
  static const std::vector<std::string>& defaultAttrs();

  explicit LdapContactsService(ContactsAccount account, LdapLimits limits = LdapLimits());

  rt::Task<std::optional<SourceRecords>> getContacts() override;
  std::optional<SourceRecords> getCurrentQueryContacts() override;
  std::optional<RecordPieces> currentQueryPieces() override;

  // Where the connection goes, read from the account's properties as a
  // fetch reads them: "ldap://host:port" or "ldaps://host:port"; none when
  // the account lacks host, bindDN, password or base or holds a DN that is
  // not valid.
  struct Target {
    std::string host;
    int port = 389;
    bool tls = false;
    std::string bindDn;
    std::string password;
    std::string base;
    std::string url() const;
  };
  static std::optional<Target> targetOf(const ContactsAccount& account);

  // The CA file the LDAPS connections trust: the system roots plus the
  // maker's root, written anew into the application's folder.
  static std::string writeTrustFile();

 private:
  struct State;
  ContactsAccount account_;
  LdapLimits limits_;
  std::shared_ptr<State> state_;
};

// Registers the factory of the LDAP accounts.
void registerLdapDirectory();

}  // namespace contacts
