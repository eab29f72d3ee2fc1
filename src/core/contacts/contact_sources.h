#pragma once
// The records the directories deliver, as the contact model reads them:
// an LDAP search entry, a Google People person, an Exchange (EWS) Contact
// element and a Microsoft Graph contact. Each reader is defensive: a field
// of the wrong shape reads as missing.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/labeled_phone_number.h"
#include "helper/json.h"

namespace contacts {

struct EntryBounds;

// One number of a directory record, in the record's order.
struct SourceNumber {
  PhoneNumberType type = PhoneNumberType::other;
  std::string label;  // empty when the record gives none
  std::string number;
  bool operator==(const SourceNumber&) const = default;
};

// A BER value of an LDAP attribute: its tag and its contents.
struct BerValue {
  static constexpr uint8_t kOctetString = 0x04;
  uint8_t tag = kOctetString;
  std::string contents;  // raw bytes
  bool isOctetString() const { return tag == kOctetString; }
  bool operator==(const BerValue&) const = default;
};

struct LdapAttribute {
  std::string name;
  std::vector<BerValue> values;
  bool operator==(const LdapAttribute&) const = default;
};

struct LdapEntry {
  std::string dn;
  std::vector<LdapAttribute> attributes;  // in the server's order
  std::vector<std::string> referrals;

  // Attribute names compare without regard to case, as LDAP defines them.
  const LdapAttribute* attribute(std::string_view name) const;
  // The first OCTET STRING value as UTF-8, malformed sequences replaced.
  std::optional<std::string> text(std::string_view name) const;
  // The bytes of the attribute's first value.
  std::optional<std::string> firstBytes(std::string_view name) const;
  bool operator==(const LdapEntry&) const = default;
};

// A People API person and whether it is in the group "contactGroups/starred"
// (absent when not).
struct GoogleContact {
  Json person = Json::object();
  std::optional<bool> starred;

  // Marks the person starred when one of its memberships is the starred group.
  static GoogleContact fromPerson(Json person);
  std::string resourceName() const;
  // A field of the first entry of "names".
  std::optional<std::string> nameField(std::string_view key) const;
  // The first organization marked current, else the last one.
  std::optional<std::string> companyName() const;
  // The URL of the first photo; none when there is no photo.
  std::optional<std::string> firstPhotoUrl() const;
  std::vector<SourceNumber> getPhoneNumbers() const;
};

// An EWS Contact element. Elements and attributes are matched by their local
// name in any namespace.
class EwsContact {
 public:
  struct Doc;  // the parsed answer the element belongs to
  EwsContact(std::shared_ptr<const Doc> doc, const void* element, std::string ewsUri, std::string basicAuth);

  // The Contact elements of an answer (GetItem), in document order, at most
  // `limit`, each bounded (directory_entry_bounds.h) into a document of its
  // own, so the answer is freed; those left out are tallied in `bounds`. An
  // unreadable text gives none.
  static std::vector<EwsContact> listFromXml(std::string_view xml, const std::string& ewsUri,
                                             const std::string& basicAuth,
                                             std::size_t limit = static_cast<std::size_t>(-1),
                                             EntryBounds* bounds = nullptr);
  // The same of a parsed answer's root element.
  static std::vector<EwsContact> listFromAnswer(const void* root, const std::string& ewsUri,
                                                const std::string& basicAuth, std::size_t limit,
                                                EntryBounds& bounds);

  // The text of the first child element of that name, none when absent.
  std::optional<std::string> getElement(std::string_view name) const;
  // The texts of the child elements of the first child element of that name.
  std::vector<std::string> getChildTexts(std::string_view name) const;
  std::vector<SourceNumber> getPhoneNumbers() const;
  // The element written out as XML.
  std::string toXml() const;

  std::string ewsUri;
  std::string basicAuth;  // authorization value for photo requests
  std::optional<std::string> itemId;
  std::optional<std::string> contactPhotoAttachmentId;
  bool photoFailed = false;

 private:
  // What a contact reads of `element`, within the bounds, in a document of
  // its own; none for an element that is no contact.
  static std::optional<EwsContact> bounded(const void* element, const std::string& ewsUri,
                                           const std::string& basicAuth, EntryBounds& bounds);

  std::shared_ptr<const Doc> doc_;
  const void* element_;
};

// A Graph contact and its photo once loaded.
struct OutlookContact {
  Json json = Json::object();
  std::shared_ptr<const std::string> photo;  // none until loaded

  std::string id() const;
  std::optional<std::string> field(std::string_view key) const;
  std::vector<SourceNumber> getPhoneNumbers() const;
};

// Type and label of a directory's key or type text: compared in lower case by
// containment, fax first, then `workWord` (work), "home", "mobile";
// anything else is `other` with the text as label.
SourceNumber typeOfKey(const std::string& key, std::string_view workWord);

}  // namespace contacts
