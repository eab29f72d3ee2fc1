#include "config/local_contact.h"

#include "config/uuid_gen.h"

const FieldTable<LocalContact>& LocalContact::fields() {
  static const FieldTable<LocalContact> table{
      field("uuid", &LocalContact::uuid).attribute(),
      field("name", &LocalContact::name),
      field("number", &LocalContact::number),
      field("extensionOf", &LocalContact::extensionOf).nullWritesDefault(),
      field("extensionOfId", &LocalContact::extensionOfId),
      field("starred", &LocalContact::starred),
      field("dialogSubscription", &LocalContact::dialogSubscription),
      field("presenceSubscription", &LocalContact::presenceSubscription),
      field("phoneNumberType", &LocalContact::phoneNumberType).nullWritesDefault(),
      field("imagePath", &LocalContact::imagePath),
      field("uri", &LocalContact::uri),
      field("customNumberLabel", &LocalContact::customNumberLabel),
      field("videoFeed", &LocalContact::videoFeed),
      field("useMjpegPlugin", &LocalContact::useMjpegPlugin),
      field("doorAction", &LocalContact::doorAction),
      field("doorLightAction", &LocalContact::doorLightAction),
      field("additionalNumbers", &LocalContact::additionalNumbers),
  };
  return table;
}

LocalContact::LocalContact(std::optional<std::string> id) : uuid(id ? std::move(*id) : newTimeUuid()) {}

bool LocalContact::hasAvatar() const {
  if (imagePath && !imagePath->empty()) return true;
  return uri && !uri->empty();
}

std::string LocalContact::toString() const {
  return "LocalContact: id: " + uuid + ", name: " + name + ", number: " + number;
}
