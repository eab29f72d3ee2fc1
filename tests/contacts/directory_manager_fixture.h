#pragma once
// A contacts manager of the main worker, made by the test, over the LDAP
// stand-in on 127.0.0.1 (support/raw_ldap_server.h) or a directory the
// test registers; the real LDAP directory is registered again afterwards.
#include <memory>
#include <string>

#include "config/cfg_tools.h"
#include "contacts/contacts_manager.h"
#include "contacts/directory_stop.h"
#include "contacts/ldap_contacts_service.h"
#include "contacts_fixture.h"
#include "raw_ldap_server.h"
#include "worker_test_util.h"

namespace contacts_test {

// The account of the stand-in `server`: bound anonymously, searching
// below dc=example,dc=org.
inline ContactsAccount ldapAccount(const std::string& uuid, const ldaptest::RawLdapServer& server) {
  ContactsAccount account(uuid);
  account.type = ContactsAccountType::ldap;
  account.name = uuid;
  account.properties = {{"host", "127.0.0.1"}, {"port", std::to_string(server.port())}, {"bindDN", ""},
                        {"password", ""}, {"base", "dc=example,dc=org"}};
  return account;
}

class DirectoryManagerFixture : public ContactsFixture {
 protected:
  std::shared_ptr<ContactsManager> manager;

  void TearDown() override {
    if (manager) drop(*main, manager);
    ContactsFixture::TearDown();
    registerLdapDirectory();
  }

  // A new manager whose one account is `account`, with no copy of an
  // earlier fetch left: its first fetch starts.
  void manageOnly(const ContactsAccount& account) {
    storeMap(ContactsAccountMap{});
    store->remove("syncContacts");
    manager = makeManager(*main);
    storeMap(ContactsAccountMap{{account.uuid, account}});
  }
  bool fetching() {
    return runOn(*main, [this] { return manager->isFetching(); });
  }
  // The account's stored errorMsg, "<none>" without one.
  std::string storedErrorMsg(const std::string& uuid) {
    auto accounts = CfgTools::castMap<std::string, ContactsAccount>(store->get("contactsAccounts"));
    const ContactsAccount* account = accounts.find(uuid);
    const std::string* text = account ? account->properties.find(kErrorMsgKey) : nullptr;
    return text ? *text : "<none>";
  }
};

}  // namespace contacts_test
