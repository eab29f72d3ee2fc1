/*
 * Reads the whole accounts section, lets applyChanges() edit a copy of one account in it, puts
 * that copy back under its uuid and stores the section again.
 */
#include "contacts/account_changes.h"

#include "config/cfg_tools.h"
#include "config/config_listening.h"
#include "logging/logger.h"

namespace contacts {
namespace {
const logging::Logger kLog("ContactsAccounts");
}  // namespace

void applyChanges(ContactsAccount& account, const AccountChanges& changes) {
  // Pairs apply in order, so for a key listed twice the last one decides.
  for (const auto& [key, value] : changes) {
    if (value) {
      account.properties.set(key, *value);
    } else {
      account.properties.erase(key);
    }
  }
}

rt::Task<std::optional<ContactsAccountMap>> storeAccountChanges(std::string uuid, AccountChanges changes) {
  ConfigListeningMixin reader;
  auto reading = reader.retrieve(CfgCat::contactsAccounts);
  std::optional<ConfigValue> current = co_await reading;
  if (!current) co_return std::nullopt;
  auto accounts = CfgTools::castMap<std::string, ContactsAccount>(current);
  const ContactsAccount* found = accounts.find(uuid);
  if (!found) {
    kLog.fine("account changes dropped, the account is gone");
    co_return std::nullopt;
  }
  // A copy, since `found` points into the map that set() changes below.
  ContactsAccount account = *found;
  applyChanges(account, changes);
  accounts.set(uuid, std::move(account));
  auto storing = CfgTools::store(accounts);
  co_await storing;
  co_return accounts;
}

}  // namespace contacts
