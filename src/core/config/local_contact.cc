/*
 * Maps a contact's fields to their document names and stored numbers, supplies a uuid where none
 * is given, and tells whether a picture is set.
 */
#include "config/local_contact.h"

#include "config/uuid_gen.h"

const FieldTable<LocalContact>& LocalContact::fields() {
  // Numbers 0 to 16 are taken. Stored records are tied to the fields by them, so a row keeps its
  // number even if it is moved or renamed.
  static const FieldTable<LocalContact> table{
      field("uuid", &LocalContact::uuid).attribute().storedAs(0).missingKeepsNew(),
      field("name", &LocalContact::name).storedAs(1),
      field("number", &LocalContact::number).storedAs(2),
      field("extensionOf", &LocalContact::extensionOf).nullWritesDefault().storedAs(3),
      field("extensionOfId", &LocalContact::extensionOfId).storedAs(4),
      field("starred", &LocalContact::starred).storedAs(5),
      field("dialogSubscription", &LocalContact::dialogSubscription).storedAs(6),
      field("presenceSubscription", &LocalContact::presenceSubscription).storedAs(7),
      field("phoneNumberType", &LocalContact::phoneNumberType).nullWritesDefault().storedAs(8),
      field("imagePath", &LocalContact::imagePath).storedAs(9),
      field("uri", &LocalContact::uri).storedAs(10),
      field("customNumberLabel", &LocalContact::customNumberLabel).storedAs(11),
      field("videoFeed", &LocalContact::videoFeed).storedAs(12),
      field("useMjpegPlugin", &LocalContact::useMjpegPlugin).storedAs(13),
      field("doorAction", &LocalContact::doorAction).storedAs(14),
      field("doorLightAction", &LocalContact::doorLightAction).storedAs(15),
      field("additionalNumbers", &LocalContact::additionalNumbers).storedAs(16),
  };
  return table;
}

// Only nullopt makes a new uuid; an empty text passed in is kept as it is. Two default-made
// contacts therefore differ in uuid, also those that Section builds as defaults.
LocalContact::LocalContact(std::optional<std::string> id) : uuid(id ? std::move(*id) : newTimeUuid()) {}

bool LocalContact::hasAvatar() const {
  // Null and empty text both count as no picture, since the two fields start as "".
  if (imagePath && !imagePath->empty()) return true;
  return uri && !uri->empty();
}

std::string LocalContact::toString() const {
  return "LocalContact: id: " + uuid + ", name: " + name + ", number: " + number;
}
