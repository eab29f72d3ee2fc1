#pragma once
// The kinds of object the "config" box holds: the seven sections and the
// other records that have an inner map name. One list serves the writes
// (which key an object goes under, CfgTools) and the store encoding (which
// record a stored object is, config_box_value.h), so a new kind is added in
// one place.
//
//   StorableConfigObjects::forEach([&]<class T>() { ... });
#include "config/contacts_account.h"
#include "config/general_settings.h"
#include "config/identity.h"
#include "config/labeled_phone_number.h"
#include "config/local_contact.h"
#include "config/messaging.h"
#include "config/provisioning_section.h"
#include "config/pui_settings.h"
#include "config/retry_object.h"
#include "config/sound.h"
#include "config/sync_contacts.h"
#include "config/telephony.h"
#include "config/visible_menus.h"

template <class... T>
struct ConfigObjectTypes {
  template <class F>
  static void forEach(F&& f) {
    (f.template operator()<T>(), ...);
  }
};

using StorableConfigObjects =
    ConfigObjectTypes<Identity, PuiSettings, Provisioning, Telephony, GeneralSettings, Messaging, Sound,
                      ContactsAccount, LocalContact, VisibleMenus, RetryObject, LabeledPhoneNumber, SyncContacts>;
