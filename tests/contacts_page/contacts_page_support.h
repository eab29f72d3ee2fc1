/*
 * Builds contacts from a few values and plays the contact and presence services that the page
 * asks. A test sets the public fields, the page reads them through the overridden methods, and
 * what the page stores or deletes is recorded for the test to check. The tasks returned are
 * already finished. A change to a field does not reach the page by itself: changed() tells the
 * contact listeners, and notify() sets a status and tells those who watch that number. There are
 * no locks, so a test with a worker calls both on the worker.
 */
#pragma once
// Scripted contacts and presence for the contacts page's models and views.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "contacts/contact.h"
#include "runtime/async.h"
#include "ui/contacts/contacts_services.h"

namespace contacts_page_test {

// The number has the work type, so a test about fax or door numbers must set the type itself.
inline contacts::ContactPtr local(const std::string& name, const std::string& number, bool starred = false) {
  LocalContact record;
  record.name = name;
  record.number = number;
  record.starred = starred;
  record.phoneNumberType = PhoneNumberType::work;
  return std::make_shared<contacts::Contact>(record);
}

// A local contact with a second number.
inline contacts::ContactPtr withSecond(const std::string& name, const std::string& number, const std::string& second,
                                       PhoneNumberType type) {
  LocalContact record;
  record.name = name;
  record.number = number;
  LabeledPhoneNumber extra;
  extra.number = second;
  // The type belongs to the second number; the primary keeps the record's default.
  extra.type = type;
  record.additionalNumbers = std::vector<LabeledPhoneNumber>{extra};
  return std::make_shared<contacts::Contact>(record);
}

// The name goes into the entry's DN as it is, so it must not hold a comma or another character
// with a meaning there.
inline contacts::ContactPtr ldap(const std::string& cn, const std::string& number) {
  contacts::LdapEntry entry{"cn=" + cn + ",dc=example,dc=com",
                  {{"cn", {contacts::BerValue{contacts::BerValue::kOctetString, cn}}},
                   {"telephoneNumber", {contacts::BerValue{contacts::BerValue::kOctetString, number}}}},
                  {}};
  return std::make_shared<contacts::Contact>(entry);
}

// Contacts as the test sets them. Stored local contacts show up in
// getContactById after `storedDelay` of virtual time.
class ScriptedContacts : public contacts_page::PageContacts {
 public:
  std::vector<contacts::ContactPtr> getContacts() override {
    gets++;
    return all;
  }
  // Reports the same accounts on each call and does not touch the list.
  rt::Task<std::vector<std::string>> refreshContacts() override {
    return rt::Task<std::vector<std::string>>::fromValue(failedAccounts);
  }
  rt::Task<bool> storeLocalContact(LocalContact contact) override {
    // A refused contact is not recorded and cannot be looked up later.
    if (refuses) return rt::Task<bool>::fromValue(false);  // as the settings refuse a store beyond their bound
    stored.push_back(contact);
    auto made = std::make_shared<contacts::Contact>(contact);
    if (storedDelay.count() == 0) {
      byId[contact.uuid] = made;
    } else {
      // The task below is finished before this timer fires, so a lookup in between finds nothing.
      // The timer uses this object, which must still exist then.
      rt::startTimer(storedDelay, [this, made, uuid = contact.uuid] { byId[uuid] = made; });
    }
    return rt::Task<bool>::fromValue(true);
  }
  rt::Task<bool> deleteLocalContact(contacts::ContactPtr contact) override {
    deleted.push_back(contact);
    return rt::Task<bool>::fromValue(true);
  }
  contacts::ContactPtr getContactById(ContactType, const std::string& id) override {
    auto it = byId.find(id);
    return it == byId.end() ? nullptr : it->second;
  }
  // One callback per key: listening again with the same key replaces the first.
  void listen(CallbackKey key, std::function<void()> onChange) override { listeners[key] = std::move(onChange); }
  void unlisten(CallbackKey key) override { listeners.erase(key); }
  void changed() {
    // A listener may add or remove listeners while it runs, so the loop goes over a copy.
    auto copy = listeners;
    for (auto& [key, l] : copy) l();
  }

  std::vector<contacts::ContactPtr> all;
  std::vector<std::string> failedAccounts;
  std::vector<LocalContact> stored;
  std::vector<contacts::ContactPtr> deleted;
  std::map<std::string, contacts::ContactPtr> byId;
  rt::Duration storedDelay{0};
  bool refuses = false;
  std::map<CallbackKey, std::function<void()>> listeners;
  int gets = 0;
};

// Statuses and dialog bodies per number; notify() plays a NOTIFY.
class ScriptedPresence : public contacts_page::PagePresence {
 public:
  bool isAtBastrion() const override { return atBastrion; }
  std::optional<contacts::Status> statusFor(const std::string& number, const std::string&) override {
    auto it = statuses.find(number);
    return it == statuses.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<Json> lastDlgXml(const std::string& number) override {
    auto it = dialogs.find(number);
    return it == dialogs.end() ? std::nullopt : std::optional(it->second);
  }
  // A key watches one number at a time; a second call moves it to the new number.
  void watch(CallbackKey key, const std::string& number, std::function<void()> onChange) override {
    watchers[key] = {number, std::move(onChange)};
  }
  void unwatch(CallbackKey key) override { watchers.erase(key); }
  std::string userAtHost(const std::string& number) override { return number + "@pbx.example.com"; }

  // The status is set before the watchers run, so that they read the new one. None removes it, as
  // when a call ends.
  void notify(const std::string& number, std::optional<contacts::Status> status) {
    if (status) {
      statuses[number] = *status;
    } else {
      statuses.erase(number);
    }
    auto copy = watchers;
    for (auto& [key, w] : copy) {
      if (w.first == number) w.second();
    }
  }

  bool atBastrion = true;
  std::map<std::string, contacts::Status> statuses;
  std::map<std::string, Json> dialogs;
  std::map<CallbackKey, std::pair<std::string, std::function<void()>>> watchers;
};

inline contacts::Status ringing(const std::string& caller) {
  contacts::Status s;
  s.color = contacts::presence_colors::kRed;
  s.primary = caller;
  s.text = "early";
  // These two flags set it apart from calling(), which has the same colour and text.
  s.ringing = s.incoming = true;
  return s;
}

inline contacts::Status calling() {
  contacts::Status s;
  s.color = contacts::presence_colors::kRed;
  s.text = "early";
  return s;
}

}  // namespace contacts_page_test
