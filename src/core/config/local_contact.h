#pragma once
// A contact the application keeps itself: one that exists only here, or the
// local extension of a directory contact (favourite mark, subscriptions,
// extra numbers, picture, door intercom). All of them form the section
// "contacts", a map contact uuid -> LocalContact.
#include "config/stored_type.h"
#include <optional>
#include <string>
#include <vector>

#include "config/enum_names.h"
#include "config/labeled_phone_number.h"
#include "config/section.h"

enum class ContactType { local, mobile, ldap, google, ews, outlook };

template <>
struct EnumInfo<ContactType> {
  static constexpr std::string_view typeName = "ContactType";
  static constexpr std::array<std::string_view, 6> names{"local", "mobile", "ldap", "google", "ews", "outlook"};
};

class LocalContact : public Section<LocalContact> {
 public:
  static constexpr const char* kInnerMapName = "contact";
  static const FieldTable<LocalContact>& fields();

  // Without a uuid the contact gets a new time-based one.
  explicit LocalContact(std::optional<std::string> uuid = std::nullopt);

  std::string uuid;
  std::string name;
  std::string number;
  std::optional<ContactType> extensionOf;  // the directory kind this extends
  std::optional<std::string> extensionOfId;
  std::optional<bool> starred = false;
  bool dialogSubscription = false;
  bool presenceSubscription = false;
  std::optional<PhoneNumberType> phoneNumberType = PhoneNumberType::other;
  std::optional<std::string> imagePath = "";
  std::optional<std::string> uri = "";  // where the picture comes from
  std::optional<std::string> customNumberLabel = "";
  std::optional<std::string> videoFeed = "";  // door camera stream
  std::optional<bool> useMjpegPlugin = false;
  std::optional<std::string> doorAction = "";  // URL or DTMF digits
  std::optional<std::string> doorLightAction = "";
  std::optional<std::vector<LabeledPhoneNumber>> additionalNumbers = std::vector<LabeledPhoneNumber>();

  bool hasAvatar() const;
  std::string toString() const;
};

// Stored type ids (fixed forever).
STORED_TYPE(ContactType, 16)
STORED_TYPE(LocalContact, 17)
