#include "config/sync_contacts.h"

const FieldTable<SyncContacts>& SyncContacts::fields() {
  static const FieldTable<SyncContacts> table{
      field("accid", &SyncContacts::accid).attribute(),
      field("contactStr", &SyncContacts::contactStr),
  };
  return table;
}
