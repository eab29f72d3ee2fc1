#pragma once
// The contacts of one Google account through the People API, and its login:
// the device authorization grant (device code, polling for the tokens at
// the maker's token proxy) and the refresh of the access token. Tokens are
// never logged.
#include <optional>
#include <string>
#include <vector>

#include "config/config_value.h"
#include "config/contacts_account.h"
#include "contacts/directory_service.h"
#include "helper/json.h"
#include "net/http_types.h"
#include "runtime/task.h"

namespace contacts {

class GoogleContactsService : public DirectoryService {
 public:
  // The pages asked for; the paging bounds (directory_paging.h) follow
  // from it.
  static constexpr int kPageSize = 2000;
  static constexpr std::size_t kMaxContacts = kMaxDirectoryContacts;
  static constexpr int kDefaultIntervalSeconds = 5;
  static constexpr int kDefaultLifetimeSeconds = 1800;
  // The longest a login polls, whatever lifetime the device code is given.
  static constexpr int kMaxLifetimeSeconds = 3600;
  static constexpr const char* kScope = "https://www.googleapis.com/auth/contacts";
  static constexpr const char* kPersonFields =
      "metadata,names,nicknames,phoneNumbers,sipAddresses,emailAddresses,imClients,addresses,organizations,urls,"
      "photos,memberships";
  static constexpr const char* kGroupFields = "memberCount,name,groupType";
  static constexpr const char* kAllGroup = "contactGroups/all";

  // `stored` is the accounts section the account's changes are written into.
  explicit GoogleContactsService(ContactsAccount account);

  // None when the account is not logged in or the fetch failed.
  rt::Task<std::optional<SourceRecords>> getContacts() override;
  std::optional<SourceRecords> getCurrentQueryContacts() override;
  std::optional<RecordPieces> currentQueryPieces() override;
  // The account's contact groups (empty when there are none or on failure).
  // An answer past kMaxGroupAnswerBytes is a failure told in the account's
  // errorMsg.
  rt::Task<std::vector<Json>> getContactGroup();
  // The largest contact-groups answer taken: an answer holds at most
  // kPageSize groups, each a few hundred bytes with the fields asked for;
  // a full one at 1 KiB a group still fits.
  static constexpr std::size_t kMaxGroupAnswerBytes = std::size_t{2} << 20;
  const ContactsAccount& account() const { return account_; }

  // The longest device_code, user_code or verification_url taken: Google's
  // are tens of characters.
  static constexpr std::size_t kMaxDeviceAnswerFieldBytes = 4096;
  // Google's answer, or {"statusCode": "<status>"} ("900" without an
  // answer); an answer with a field past kMaxDeviceAnswerFieldBytes is
  // refused so, with a warning that names the field.
  static rt::Task<Json> requestDeviceCode();
  // Polls the token proxy every `intervalSeconds`, at most `polls` times
  // (at least once), in the main worker. The tokens (or "todo" when the
  // polls ran out) are stored into the accounts section as it is then,
  // never into `accounts`, and not at all once the account was deleted.
  static void startRefreshTokenPolling(ContactsAccountMap accounts, ContactsAccount account, std::string deviceCode,
                                       int intervalSeconds, int polls);
  // The same with interval and count from a device-code answer (5 s and
  // 1800 s when absent; the interval at most kMaxServerWait, the lifetime
  // at most kMaxLifetimeSeconds).
  static void startRefreshTokenPolling(ContactsAccountMap accounts, ContactsAccount account, const Json& deviceAnswer);
  static void stopRefreshTokenPolling(const ContactsAccount& account);
  // Whether this worker polls for the account's tokens.
  static bool isPolling(const std::string& uuid);
  // One token request with the device code: the decoded answer, or
  // {"statusCode": "<status>"}.
  static rt::Task<Json> requestRefreshCode(std::string deviceCode);
  // A new access token, or empty text.
  static rt::Task<std::string> refreshAccessToken(std::string refreshToken);

  // Registers the factory the contacts managers use for google accounts.
  static void registerFactory();

 private:
  // Sends with the bearer token; on 401 refreshes once and repeats once.
  class AuthClient {
   public:
    AuthClient(std::string refreshToken, std::string accessToken)
        : refreshToken_(std::move(refreshToken)), accessToken_(std::move(accessToken)) {}
    rt::Task<net::HttpResponse> send(net::HttpRequest request);
    bool hasNewAccessToken() const { return !newAccessToken_.empty(); }
    const std::string& newAccessToken() const { return newAccessToken_; }

   private:
    std::string refreshToken_;
    std::string accessToken_;
    std::string newAccessToken_;
  };

  // Whether the account can query; sets "todo" without a refresh token.
  rt::Task<bool> loggedIn();
  // GET of a People API path; the decoded object of a 200 answer, else throws
  // (also for an answer past `maxBytes`, the HTTP client's bound without).
  rt::Task<Json> getJson(AuthClient& client, std::string pathAndQuery,
                         std::optional<std::size_t> maxBytes = std::nullopt);
  rt::Task<void> storeNewAccessToken(const AuthClient& client);
  // Stores `keys` of this account into the section as stored.
  rt::Task<void> storeAccount(std::vector<std::string> keys);
  std::string property(const std::string& key) const;

  ContactsAccount account_;
  GatheredRecords current_;
  bool running_ = false;
};

}  // namespace contacts
