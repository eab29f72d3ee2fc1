#include "contacts/directory_service.h"

#include <map>
#include <mutex>

namespace contacts {
namespace {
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
  return it == factories().end() ? DirectoryServiceFactory() : it->second;
}

ContactPtr makeContact(SourceRecord record) {
  return std::visit([](auto&& r) { return std::make_shared<Contact>(std::move(r)); }, std::move(record));
}

ContactType contactTypeOf(const SourceRecord& record) {
  switch (record.index()) {
    case 0: return ContactType::ldap;
    case 1: return ContactType::google;
    case 2: return ContactType::ews;
    default: return ContactType::outlook;
  }
}

}  // namespace contacts
