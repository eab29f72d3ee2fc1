/*
 * Connects the contacts pages to the contacts manager, the presence subscriptions and call control
 * through two thin adapters, which the factory functions at the end hand out as interfaces. The
 * contacts adapter holds a plain reference, so the manager has to outlive it. The presence adapter
 * remembers on which subscriptions a key is registered, so that unwatch can undo a watch without
 * being told the number.
 */
#include "ui/contacts/contacts_services.h"

#include "call/call_control_services.h"
#include "contacts/contact_subscription_manager.h"
#include "contacts/contacts_manager.h"
#include "pj/types/sip_uri.h"

namespace contacts_page {

namespace {

class ManagerContacts : public PageContacts {
 public:
  explicit ManagerContacts(contacts::ContactsManager& manager) : manager_(manager) {}
  std::vector<contacts::ContactPtr> getContacts() override { return manager_.getContacts(true); }
  rt::Task<std::vector<std::string>> refreshContacts() override {
    auto refreshing = manager_.refreshContacts();
    auto failed = co_await refreshing;
    std::vector<std::string> names;
    // The page gets plain names here; an empty list means that no account failed.
    for (const auto& account : failed) names.push_back(account.getSafeName());
    co_return names;
  }
  rt::Task<bool> storeLocalContact(LocalContact contact) override {
    return manager_.storeLocalContact(std::move(contact));
  }
  rt::Task<bool> deleteLocalContact(contacts::ContactPtr contact) override {
    return manager_.deleteLocalContact(std::move(contact));
  }
  contacts::ContactPtr getContactById(ContactType kind, const std::string& id) override {
    return manager_.getContactById(kind, id);
  }
  void listen(CallbackKey key, std::function<void()> onChange) override {
    manager_.registerVoid(key, std::move(onChange));
  }
  void unlisten(CallbackKey key) override { manager_.deregister(key); }

 private:
  contacts::ContactsManager& manager_;
};

class MainPresence : public PagePresence {
 public:
  bool isAtBastrion() const override { return callControl().isAtBastrion(); }
  std::optional<contacts::Status> statusFor(const std::string& number, const std::string& language) override {
    return contacts::csm().getStatusFor(number, language);
  }
  std::optional<Json> lastDlgXml(const std::string& number) override { return contacts::csm().getLastDlgXml(number); }
  void watch(CallbackKey key, const std::string& number, std::function<void()> onChange) override {
    // One key watches one number at a time: without this, a second watch would leave the key
    // registered on the old number's subscriptions.
    unwatch(key);
    auto& watched = watched_[key];
    for (auto sub : {contacts::csm().getDialogSubscription(number), contacts::csm().getPresenceSubscription(number)}) {
      // Either subscription may be missing, and the number is then watched through the other one
      // alone.
      if (!sub) continue;
      sub->registerVoid(key, onChange);
      watched.push_back(sub);
    }
  }
  void unwatch(CallbackKey key) override {
    auto it = watched_.find(key);
    // Unwatching an unknown key does nothing, which is what lets watch call this unconditionally.
    if (it == watched_.end()) return;
    for (const auto& sub : it->second) sub->deregister(key);
    watched_.erase(it);
  }
  std::string userAtHost(const std::string& number) override {
    // Held in a local because the parser takes a pointer to it.
    auto params = callControl().identity().params();
    return pj::SipUri::fromUserInput(number, &params).userAtHost();
  }

 private:
  std::map<CallbackKey, std::vector<std::shared_ptr<pj::Subscription>>> watched_;
};

}  // namespace

std::shared_ptr<PageContacts> PageContacts::of(contacts::ContactsManager& manager) {
  return std::make_shared<ManagerContacts>(manager);
}

std::shared_ptr<PagePresence> PagePresence::mainWorker() { return std::make_shared<MainPresence>(); }

}  // namespace contacts_page
