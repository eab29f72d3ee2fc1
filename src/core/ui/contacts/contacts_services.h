#pragma once
// What the contacts page and its details page use of the contacts manager
// and of the presence manager; the main worker's real ones by default,
// scripted ones in tests.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "contacts/contact.h"
#include "contacts/status_parser.h"
#include "helper/json.h"
#include "helper/observe.h"
#include "runtime/task.h"

namespace contacts {
class ContactsManager;
}

namespace contacts_page {

// A dial request of a number row, the Enter key or the details page.
struct DialRequest {
  std::optional<std::string> number;
  std::optional<std::string> uri;
  contacts::ContactPtr contact;
  std::map<std::string, std::vector<std::string>> headers;
};
using DialAction = std::function<rt::Task<void>(DialRequest)>;
// A peer address (user@host) or number text, and the contact.
using MessageAction = std::function<void(const std::string&, contacts::ContactPtr)>;

class PageContacts {
 public:
  virtual ~PageContacts() = default;
  // Sorted, starred first.
  virtual std::vector<contacts::ContactPtr> getContacts() = 0;
  // The names of the accounts whose fetch failed (their safe names).
  virtual rt::Task<std::vector<std::string>> refreshContacts() = 0;
  virtual rt::Task<bool> storeLocalContact(LocalContact contact) = 0;
  virtual rt::Task<bool> deleteLocalContact(contacts::ContactPtr contact) = 0;
  virtual contacts::ContactPtr getContactById(ContactType kind, const std::string& id) = 0;
  virtual void listen(CallbackKey key, std::function<void()> onChange) = 0;
  virtual void unlisten(CallbackKey key) = 0;

  static std::shared_ptr<PageContacts> of(contacts::ContactsManager& manager);
};

// Presence and busy lamp of a number, and the PBX line flag.
class PagePresence {
 public:
  virtual ~PagePresence() = default;
  virtual bool isAtBastrion() const = 0;
  virtual std::optional<contacts::Status> statusFor(const std::string& number, const std::string& language) = 0;
  virtual std::optional<Json> lastDlgXml(const std::string& number) = 0;
  // Calls `onChange` on every change event of the number's dialog and
  // presence subscriptions, until unwatch with the same key.
  virtual void watch(CallbackKey key, const std::string& number, std::function<void()> onChange) = 0;
  virtual void unwatch(CallbackKey key) = 0;
  // The user@host of the number under the current identity.
  virtual std::string userAtHost(const std::string& number) = 0;

  // Call control and csm() of the main worker.
  static std::shared_ptr<PagePresence> mainWorker();
};

}  // namespace contacts_page
