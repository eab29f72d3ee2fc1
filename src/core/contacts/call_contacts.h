#pragma once
// The main worker's contacts manager as the calls see it: the lookups a call
// makes to find its party, and the found contact behind the small interface
// the calls keep. Views that draw the contact itself (the avatar) take it
// back from the call's contact with contactOf().
#include <optional>
#include <string>

#include "contacts/contact.h"
#include "pj/call_services.h"

namespace contacts {

class ContactsManager;

// One contact as a call holds it.
class CallContactOf : public pj::CallContact {
 public:
  explicit CallContactOf(ContactPtr contact) : contact_(std::move(contact)) {}

  std::string sourceType() const override;
  bool hasAnalyzedNumber(const std::string& text) const override;
  bool hasPhoto() const override { return contact_->hasPhoto(); }
  std::optional<std::string> getTheName() const override { return contact_->getTheName(); }
  std::optional<std::string> primaryNumber() const override { return contact_->primaryNumber(); }
  std::optional<LocalContact> localPart() const override { return contact_->localPart(); }

  const ContactPtr& contact() const { return contact_; }

 private:
  ContactPtr contact_;
};

// The lookups of one contacts manager; it must outlive the lookup.
class CallContactsLookup : public pj::ContactsLookup {
 public:
  explicit CallContactsLookup(ContactsManager& manager) : manager_(manager) {}

  std::optional<std::string> analyzeNumber(const std::string& text) override;
  pj::CallContactPtr getContactByNumber(const std::string& number) override;
  pj::CallContactPtr findContactByUri(const pj::NamedUri& uri) override;

 private:
  ContactsManager& manager_;
};

// The contact behind a call's contact; null without one.
ContactPtr contactOf(const pj::CallContactPtr& contact);

}  // namespace contacts
