#pragma once
// What the contacts manager needs of a directory (LDAP, Google People, EWS,
// Microsoft Graph): one query of one account's records. A service catches
// its own network and protocol errors: a failed query gives none, never an
// exception. Each directory registers a factory for its account type.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "config/config_value.h"
#include "config/contacts_account.h"
#include "contacts/contact.h"
#include "runtime/task.h"

namespace contacts {

using SourceRecord = std::variant<LdapEntry, GoogleContact, EwsContact, OutlookContact>;
using SourceRecords = std::vector<SourceRecord>;
// A piece of a query's records that is never changed once gathered: a
// partial list is handed on as its pieces (no copy of the records on the
// worker) and read off the worker.
using RecordPiece = std::shared_ptr<const SourceRecords>;
using RecordPieces = std::vector<RecordPiece>;

// The records a query has gathered so far, piece by piece (a page, a batch
// of entries).
class GatheredRecords {
 public:
  void add(SourceRecords records);
  const RecordPieces& pieces() const { return pieces_; }
  std::size_t size() const { return size_; }
  void clear();
  // All records as one list, copied (a partial list for tests).
  SourceRecords copy() const;
  // Takes the pieces out: the records as one list, moved out of the
  // pieces nobody else holds (a partial list being read holds some). A
  // large list is joined off the worker.
  rt::Task<SourceRecords> take();

 private:
  RecordPieces pieces_;
  std::size_t size_ = 0;
};

// The records of `pieces` as one list, moved where nobody else holds a
// piece (any thread).
SourceRecords joinPieces(RecordPieces pieces);

// Every directory's fetch stops once this many contacts are gathered (one
// warning) and fails: the contacts gathered are no complete list, so those
// shown before stay (directory_stop.h). The paged ones follow
// directory_paging.h; LDAP counts its references too (ldap_contacts_service.h).
inline constexpr std::size_t kMaxDirectoryContacts = 100'000;

class DirectoryService {
 public:
  virtual ~DirectoryService() = default;
  // The account's records (possibly partial or empty), or none when the
  // query failed.
  virtual rt::Task<std::optional<SourceRecords>> getContacts() = 0;
  // A copy of the records the running query has gathered so far.
  virtual std::optional<SourceRecords> getCurrentQueryContacts() = 0;
  // The same as pieces, which the manager reads off its worker; none while
  // no query runs. By default one piece made of getCurrentQueryContacts.
  virtual std::optional<RecordPieces> currentQueryPieces();
};

// Makes the service for one query of `account`; `stored` is the accounts
// section as the cache holds it; `runsInBackground` is set in the SIP worker.
using DirectoryServiceFactory = std::function<std::shared_ptr<DirectoryService>(
    const ContactsAccount& account, const ContactsAccountMap& stored, bool runsInBackground)>;

// Process-wide; an empty factory removes the type's.
void setDirectoryServiceFactory(ContactsAccountType type, DirectoryServiceFactory factory);
DirectoryServiceFactory directoryServiceFactory(ContactsAccountType type);

// The contact of a record (its kind follows the record).
ContactPtr makeContact(SourceRecord record);
ContactType contactTypeOf(const SourceRecord& record);

}  // namespace contacts
