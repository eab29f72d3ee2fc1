#pragma once
// Contact: one person as every page and call control sees it, whatever
// directory it came from, with its optional local part (the local contact
// itself, or the local extension of a directory contact). PhoneNumber: one
// number of a contact as shown and dialled, with its lazily analysed form.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/local_contact.h"
#include "contacts/analyzed_number.h"
#include "contacts/contact_context.h"
#include "contacts/contact_sources.h"
#include "runtime/task.h"

class S;

namespace contacts {

class PhoneNumber {
 public:
  PhoneNumber(std::optional<PhoneNumberType> type, std::optional<std::string> label, std::optional<std::string> number)
      : type(type), label(std::move(label)), number(std::move(number)) {}

  std::optional<PhoneNumberType> type;
  std::optional<std::string> label;
  std::optional<std::string> number;

  // Built on first use from the number text, without area-code completion.
  AnalyzedNumber& analyzedNumber();
  // The label in the language of `texts`; see contact.cc.
  std::string getLabel(const S& texts);
  static std::string getStringFromNumberType(const S& texts, PhoneNumberType type);
  // A SIP user name or an address can receive messages; a phone number not.
  bool canMessage();

 private:
  std::unique_ptr<AnalyzedNumber> analyzed_;
};

using PhoneNumberPtr = std::shared_ptr<PhoneNumber>;
using PhoneNumberList = std::vector<PhoneNumberPtr>;
using PhoneNumberTypes = std::set<PhoneNumberType>;

// Where a contact's picture comes from, in the order to try.
struct AvatarSource {
  enum class Kind { localPicture, bytes, url, ewsItem };
  Kind kind = Kind::localPicture;
  std::string imagePath;                     // localPicture: the fetched file ("" when not yet)
  std::string uri;                           // localPicture: where it is fetched from
  std::shared_ptr<const std::string> bytes;  // bytes: photo bytes of the record
  std::string url;                           // url, ewsItem (the item id)
  std::map<std::string, std::string> headers;
};

class Contact {
 public:
  using Source = std::variant<std::monostate, LdapEntry, GoogleContact, EwsContact, OutlookContact>;

  // A local contact: the record is its own local part.
  explicit Contact(LocalContact local);
  // A directory contact with its extension, if any.
  Contact(LdapEntry entry, std::optional<LocalContact> extension = std::nullopt);
  Contact(GoogleContact person, std::optional<LocalContact> extension = std::nullopt);
  Contact(EwsContact contact, std::optional<LocalContact> extension = std::nullopt);
  Contact(OutlookContact contact, std::optional<LocalContact> extension = std::nullopt);

  ContactType type() const { return type_; }
  const Source& source() const { return source_; }
  Source& source() { return source_; }
  const std::optional<LocalContact>& localPart() const { return local_; }
  void setLocalPart(std::optional<LocalContact> local) { local_ = std::move(local); }

  // Names.
  std::optional<std::string> displayName() const;
  std::optional<std::string> givenName() const;
  std::optional<std::string> familyName() const;
  std::optional<std::string> companyName() const;
  std::optional<std::string> getTheName() const;
  // The name as the directory's record gives it (getTheName without a named
  // local part): it reads only the record, which never changes.
  std::optional<std::string> getTheSourceName() const;
  std::optional<std::string> identifier() const;

  // Numbers; `types` none means every kind.
  PhoneNumberList getNumbersPrioritized(const std::optional<PhoneNumberTypes>& types = std::nullopt) const;
  PhoneNumberList phoneNumbers() const { return getNumbersPrioritized(); }
  PhoneNumberList getCallableNumbers() const;
  PhoneNumberList getFaxNumbers() const;
  std::optional<std::string> primaryNumber() const;
  bool hasNumber() const { return !getCallableNumbers().empty(); }
  static PhoneNumberPtr findMatchingPhoneNr(std::string_view text, const PhoneNumberList& numbers,
                                            const PhoneNumberList* discardThese = nullptr, bool fullMatch = false,
                                            AnalyzedNumber* searchNr = nullptr, bool withFullUri = true);
  PhoneNumberPtr findPartialNrMatch(std::string_view text, const PhoneNumberList* discardThese = nullptr) const;
  bool hasAnalyzedNumber(AnalyzedNumber& number) const;

  // Starred flag, extension, pictures.
  bool isStarred() const;
  // The local part, made (not stored) and attached when there is none.
  LocalContact& createExtensionOrSelf();
  // Flips the starred flag of the local part and stores it; a store that
  // fails leaves the contact as it was.
  rt::Task<bool> starUnstar();
  bool hasPhoto() const;
  // The picture sources to try, in order; empty when there is none.
  std::vector<AvatarSource> avatarSources() const;
  std::optional<std::map<std::string, std::string>> avatarRequestHeader() const;
  // Sets the local picture from `image` (an http(s) or file URI) and stores
  // the local part; gives the store's result.
  rt::Task<bool> setLocalImage(std::string image);
  // Removes the local picture (not stored here).
  void deleteLocalImage();
  // Whether a photo lookup failed for an EWS contact (then hasPhoto is false).
  void setPhotoFailed();
  // The image made from the record's photo bytes, kept for the life of the
  // contact (see avatar.h).
  std::shared_ptr<void>& photoImage() const { return photoImage_; }

 private:
  std::vector<SourceNumber> sourceNumbers() const;
  std::optional<std::string> sourceDisplayName() const;

  ContactType type_;
  Source source_;
  std::optional<LocalContact> local_;
  mutable std::shared_ptr<void> photoImage_;
};

using ContactPtr = std::shared_ptr<Contact>;

}  // namespace contacts
