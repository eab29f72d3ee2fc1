#pragma once
// A Microsoft Graph account that is logged in, with credentials valid for
// an hour whose token address is `tokenUrl`: the benches' directories then
// fetch at once.
#include <string>

#include "config/contacts_account.h"
#include "contacts/oauth_client.h"
#include "contacts/outlook_contacts_service.h"
#include "runtime/clock.h"

inline ContactsAccount connectedGraphAccount(const std::string& uuid, const std::string& tokenUrl) {
  ContactsAccount account(uuid);
  account.type = ContactsAccountType::outlook;
  contacts::OAuthCredentials credentials{"at", "rt", std::nullopt, tokenUrl, contacts::OutlookContactsService::scopes(),
                               rt::nowMillis() + 3600 * 1000};
  account.properties.set(ContactsAccount::kAuthStateKey, "done");
  account.properties.set("credentials", credentials.toJson().dump());
  return account;
}
