/*
 * Maps the record's members to names and stored numbers; accid is an attribute.
 */
#include "config/sync_contacts.h"

const FieldTable<SyncContacts>& SyncContacts::fields() {
  static const FieldTable<SyncContacts> table{
      field("accid", &SyncContacts::accid).attribute().storedAs(0),
      field("contactStr", &SyncContacts::contactStr).storedAs(1),
  };
  return table;
}
