/*
 * Holds the process-wide table of directory factories and the gathering of a query's records. Each
 * batch added becomes a shared piece, so a partial list can be read elsewhere while the query goes
 * on; take empties the gatherer and joins the pieces into one list, moving or copying each
 * according to who still holds it. makeContact and contactTypeOf then turn a single record into a
 * contact or its type.
 */
#include "contacts/directory_service.h"

#include <map>
#include <mutex>

#include "runtime/async.h"

namespace contacts {
namespace {
// Lists at least this long are joined off the worker.
constexpr std::size_t kJoinOffWorkerFrom = 256;

// Guards the map below, so factories is to be called with it held.
std::mutex factoriesMutex;
std::map<ContactsAccountType, DirectoryServiceFactory>& factories() {
  static std::map<ContactsAccountType, DirectoryServiceFactory> all;
  return all;
}
}  // namespace

void setDirectoryServiceFactory(ContactsAccountType type, DirectoryServiceFactory factory) {
  std::lock_guard lock(factoriesMutex);
  if (factory) {
    factories()[type] = std::move(factory);
  } else {
    factories().erase(type);
  }
}

DirectoryServiceFactory directoryServiceFactory(ContactsAccountType type) {
  std::lock_guard lock(factoriesMutex);
  auto it = factories().find(type);
  // The factory is returned as a copy, so the caller runs it without the lock held.
  return it == factories().end() ? DirectoryServiceFactory() : it->second;
}

void GatheredRecords::add(SourceRecords records) {
  if (records.empty()) return;
  size_ += records.size();
  // The list has to be made non-const: joinPieces casts the const of the piece away to move from
  // it, which would be undefined on a const object.
  pieces_.push_back(std::make_shared<SourceRecords>(std::move(records)));
}

void GatheredRecords::clear() {
  pieces_.clear();
  size_ = 0;
}

SourceRecords GatheredRecords::copy() const {
  SourceRecords all;
  all.reserve(size_);
  for (const auto& piece : pieces_) all.insert(all.end(), piece->begin(), piece->end());
  return all;
}

SourceRecords joinPieces(RecordPieces pieces) {
  std::size_t size = 0;
  for (const auto& piece : pieces) size += piece->size();
  SourceRecords all;
  all.reserve(size);
  for (auto& piece : pieces) {
    // Held here alone, no other thread can reach it any more: its records
    // may be moved (the piece was made as a mutable list).
    if (piece.use_count() == 1) {
      auto& own = const_cast<SourceRecords&>(*piece);
      std::move(own.begin(), own.end(), std::back_inserter(all));
    } else {
      all.insert(all.end(), piece->begin(), piece->end());
    }
    piece.reset();
  }
  return all;
}

rt::Task<SourceRecords> GatheredRecords::take() {
  RecordPieces pieces = std::move(pieces_);
  // Read before clear sets it to zero; the gatherer is already empty when the join is awaited.
  const std::size_t size = size_;
  clear();
  if (size >= kJoinOffWorkerFrom && rt::Worker::current()) {
    auto joining = rt::runBlocking([pieces = std::move(pieces)]() mutable { return joinPieces(std::move(pieces)); });
    co_return co_await joining;
  }
  co_return joinPieces(std::move(pieces));
}

std::optional<RecordPieces> DirectoryService::currentQueryPieces() {
  auto records = getCurrentQueryContacts();
  if (!records) return std::nullopt;
  return RecordPieces{std::make_shared<SourceRecords>(std::move(*records))};
}

ContactPtr makeContact(SourceRecord record) {
  return std::visit([](auto&& r) { return std::make_shared<Contact>(std::move(r)); }, std::move(record));
}

ContactType contactTypeOf(const SourceRecord& record) {
  // The numbers are the positions in the SourceRecord variant, so a change of its order has to be
  // made here too.
  switch (record.index()) {
    case 0: return ContactType::ldap;
    case 1: return ContactType::google;
    case 2: return ContactType::ews;
    default: return ContactType::outlook;
  }
}

}  // namespace contacts
