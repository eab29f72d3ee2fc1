#pragma once
// The contacts folder of one Exchange mailbox through Exchange Web Services:
// SOAP 1.1 over HTTPS with Basic authorization. One service per fetch or
// connection check; photos by the static fetchContactPhoto.
//
// A fetch in which any request fails, or an answer is no answer of its
// operation, gives none (the manager then keeps the offline copy), as does
// one that reaches a bound of the paging rule; the account's errorMsg tells
// why (a status, 429 among them, a lost connection, a bound);
// only a fetch that completed stores the account as "done" with its contact
// count. Only https URIs are contacted, so the credentials never travel in
// the clear.
#include <optional>
#include <string>

#include "config/xml_document.h"
#include "contacts/account_changes.h"
#include "contacts/directory_entry_bounds.h"
#include "contacts/directory_service.h"
#include "contacts/directory_stop.h"

namespace contacts {

class EwsContactsService : public DirectoryService {
 public:
  // FindItem pages; the paging bounds (directory_paging.h) follow from it.
  static constexpr int kPageSize = 20;
  static constexpr std::size_t kMaxContacts = kMaxDirectoryContacts;
  static constexpr const char* kServerVersion = "Exchange2013";
  static constexpr const char* kPhotoSize = "HR240x240";

  explicit EwsContactsService(ContactsAccount account);

  rt::Task<std::optional<SourceRecords>> getContacts() override;
  std::optional<SourceRecords> getCurrentQueryContacts() override;
  std::optional<RecordPieces> currentQueryPieces() override;
  // True when a first FindItem was answered (the contacts are then
  // fetched); stores the account "done", else "pending".
  rt::Task<bool> checkConnection();

  // The photo of a contact: the mailbox photo of its first address holding
  // "@", else its photo attachment. Neither: the photo-failed flag is set
  // and none given. Text that is no valid Base64 throws std::runtime_error.
  static rt::Task<std::optional<std::string>> fetchContactPhoto(EwsContact& contact);

  // The one-line request envelopes (values XML-escaped).
  static std::string findItemEnvelope(int offset);
  static std::string getItemEnvelope(const std::string& itemIdsXml);
  static std::string getAttachmentEnvelope(const std::string& attachmentId);
  static std::string getUserPhotoEnvelope(const std::string& address);

  // Strict standard Base64; none for text that is not.
  static std::optional<std::string> decodeBase64(const std::string& text);

 private:
  struct Credentials;
  rt::Task<std::optional<SourceRecords>> fetchAll(Credentials credentials);
  // The changes into the account as stored (none once it is removed).
  rt::Task<void> storeAccount(AccountChanges changes);

  ContactsAccount account_;
  GatheredRecords result_;
  bool running_ = false;
  std::optional<DirectoryStop> stop_;  // why the last fetch gave no list
  EntryBounds bounds_;                 // what its contacts left out
};

// Registers the factory of the EWS accounts.
void registerEwsDirectory();

}  // namespace contacts
