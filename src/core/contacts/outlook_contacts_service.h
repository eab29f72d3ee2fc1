#pragma once
// The personal contacts of one Microsoft account through Microsoft Graph,
// their photos (main worker), and the account's login: an authorization-code
// grant with PKCE whose answer the browser brings to a loopback server.
// One instance per account and worker.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/config_listening.h"
#include "config/contacts_account.h"
#include "contacts/directory_service.h"
#include "contacts/loopback_server.h"
#include "contacts/oauth_client.h"
#include "runtime/clock.h"

namespace contacts {

class OutlookContactsService : public DirectoryService,
                               public ConfigListeningMixin,
                               public std::enable_shared_from_this<OutlookContactsService> {
 public:
  static constexpr int kRedirectPorts[] = {8080, 49723, 53986};
  static constexpr rt::Duration kAuthWait = std::chrono::seconds(600);
  // Graph's pages of contacts when none is asked for: the paging bounds
  // (directory_paging.h) follow from it.
  static constexpr std::size_t kPageSize = 10;
  static constexpr std::size_t kMaxContacts = kMaxDirectoryContacts;
  static constexpr int kRetries = 3;
  static constexpr rt::Duration kFirstRetryWait = std::chrono::seconds(5);
  static constexpr int kPhotoAttempts = 5;
  static constexpr rt::Duration kFirstPhotoWait = std::chrono::seconds(1);
  static constexpr rt::Duration kPhotoNoticeDelay = std::chrono::milliseconds(400);
  // The photos one fetch keeps, together: a thousand contact photos of
  // 64 KiB (Graph's are smaller), but only four at the bound of one picture.
  // Photos past it are left out, their contacts stay; once it is spent no
  // photo is asked for.
  static constexpr std::size_t kMaxPhotoBytesPerFetch = 64 * 1024 * 1024;
  static constexpr const char* kSelect =
      "?select=id,displayName,givenName,surname,companyName,homePhones,mobilePhone,businessPhones,categories";

  // The account's instance in this worker; the photo flag of the first call stays.
  static std::shared_ptr<OutlookContactsService> instance(const ContactsAccount& account, bool loadPhotos);
  // Registers the factory the contacts managers use for outlook accounts.
  static void registerFactory();
  // Drops this worker's instances (tests).
  static void dropInstances();
  static std::vector<std::string> scopes() { return {"User.Read", "Contacts.Read", "offline_access"}; }

  ~OutlookContactsService() override;

  rt::Task<std::optional<SourceRecords>> getContacts() override;
  // The contacts of the running or last query, with the photos loaded.
  std::optional<SourceRecords> getCurrentQueryContacts() override;
  std::optional<RecordPieces> currentQueryPieces() override;
  // Runs the browser login; true when credentials with a refresh token were stored.
  rt::Task<bool> doAuthorisation();
  // Ends a running login's wait.
  void stopAuthorization();
  bool isAuthorising() const { return authorising_; }
  const ContactsAccount& account() const { return account_; }
  // Completes when the accounts section has been read.
  rt::Task<void> ready() const { return ready_; }

 protected:
  void onNewConfig(CfgCat cat, const ConfigValue& section) override;

 private:
  OutlookContactsService(ContactsAccount account, bool loadPhotos);
  static std::string contactsAddress();
  void createOAuthClient();
  rt::Task<void> storeAccount();
  void setProperty(const std::string& key, std::string value) { account_.properties.set(key, std::move(value)); }
  rt::Task<bool> endLogin(bool success);
  rt::Task<void> loadPhotos(std::vector<std::string> ids);
  void photoLoaded(const std::string& id, std::shared_ptr<const std::string> bytes);

  ContactsAccount account_;
  bool loadPhotos_;
  rt::Task<void> ready_;
  std::shared_ptr<OAuthClient> client_;  // requests in flight keep theirs
  std::unique_ptr<LoopbackServer> server_;
  bool authorising_ = false;
  long queryGen_ = 0;
  long photoGen_ = 0;
  // The query's contacts as its pages brought them, and the photos loaded
  // for them by id: a photo that arrives costs the same however many
  // contacts there are.
  GatheredRecords gathered_;
  std::unordered_map<std::string, std::shared_ptr<const std::string>> photos_;
  rt::Timer photoNotice_;
};

}  // namespace contacts
