/*
 * Wraps contacts in the interface the calls use and forwards their lookups to the manager, with
 * contactOf() as the way back to the wrapped contact.
 */
#include "contacts/call_contacts.h"

#include "config/enum_names.h"
#include "contacts/contacts_manager.h"

namespace contacts {

namespace {

pj::CallContactPtr wrap(ContactPtr contact) {
  // No match stays null: CallContactOf dereferences its contact unchecked, so it must not wrap a
  // null one.
  if (!contact) return nullptr;
  return std::make_shared<const CallContactOf>(std::move(contact));
}

}  // namespace

std::string CallContactOf::sourceType() const { return std::string(enumName(contact_->type())); }

bool CallContactOf::hasAnalyzedNumber(const std::string& text) const {
  // `true` allows the area code to be added, so a number written without it can match too.
  AnalyzedNumber number(text, true);
  return contact_->hasAnalyzedNumber(number);
}

std::optional<std::string> CallContactsLookup::analyzeNumber(const std::string& text) {
  AnalyzedNumber number(text, true);
  if (!number.first()) return std::nullopt;
  return number.first()->international;
}

pj::CallContactPtr CallContactsLookup::getContactByNumber(const std::string& number) {
  return wrap(manager_.getContactByNumber(number));
}

pj::CallContactPtr CallContactsLookup::findContactByUri(const pj::NamedUri& uri) {
  return wrap(manager_.findContactByUri(uri));
}

ContactPtr contactOf(const pj::CallContactPtr& contact) {
  // The cast also gives null for another implementation of the interface.
  auto* wrapped = dynamic_cast<const CallContactOf*>(contact.get());
  return wrapped ? wrapped->contact() : nullptr;
}

}  // namespace contacts
