/*
 * Builds one table of type adapters and serves it in two ways: registerAdapters hands the adapters
 * to a registry, adapterNames only reads their names. Both start from a fresh allAdapters() list,
 * so no state is shared between calls or between workers. What a worker can store is thus decided
 * by that one table, and the name list follows it without a second edit.
 */
#include "config/zelvat_registrar.h"

#include <memory>

#include "config/call_data.h"
#include "config/contacts_account.h"
#include "config/general_settings.h"
#include "config/identity.h"
#include "config/labeled_phone_number.h"
#include "config/legacy_records.h"
#include "config/local_contact.h"
#include "config/message_data.h"
#include "config/messaging.h"
#include "config/pending_message.h"
#include "config/provisioning_section.h"
#include "config/pui_settings.h"
#include "config/retry_object.h"
#include "config/sip_status.h"
#include "config/sound.h"
#include "config/stored_adapters.h"
#include "config/sync_contacts.h"
#include "config/telephony.h"
#include "config/visible_menus.h"

namespace {

// Makes new adapter objects on each call, so two registries filled from here hold no adapter in
// common. A newly stored type needs its entry here, a record through RecordAdapter and an
// enumeration through EnumAdapter. The sort key is the adapter's name, not the type's, which is
// why PendingMessageAction stands before PendingMessage.
std::vector<std::shared_ptr<const zelvat::TypeAdapter>> allAdapters() {
  // Alphabetical by adapter class name; the order has no effect.
  return {
      std::make_shared<RecordAdapter<CallData>>(),
      std::make_shared<EnumAdapter<CallRecordState>>(),
      std::make_shared<EnumAdapter<ContactType>>(),
      std::make_shared<RecordAdapter<ContactsAccount>>(),
      std::make_shared<EnumAdapter<ContactsAccountType>>(),
      std::make_shared<EnumAdapter<Direction>>(),
      std::make_shared<EnumAdapter<DtmfMethod>>(),
      std::make_shared<RecordAdapter<FKey>>(),
      std::make_shared<RecordAdapter<GeneralSettings>>(),
      std::make_shared<RecordAdapter<Identity>>(),
      std::make_shared<RecordAdapter<InputType>>(),
      std::make_shared<EnumAdapter<JitterBufferDiscardAlgorithm>>(),
      std::make_shared<RecordAdapter<LabeledPhoneNumber>>(),
      std::make_shared<RecordAdapter<LocalContact>>(),
      std::make_shared<RecordAdapter<MessageData>>(),
      std::make_shared<RecordAdapter<Messaging>>(),
      std::make_shared<RecordAdapter<Parameter>>(),
      std::make_shared<EnumAdapter<PendingMessageAction>>(),
      std::make_shared<RecordAdapter<PendingMessage>>(),
      std::make_shared<EnumAdapter<PendingMessageState>>(),
      std::make_shared<EnumAdapter<PendingMessageType>>(),
      std::make_shared<EnumAdapter<PhoneNumberType>>(),
      std::make_shared<RecordAdapter<Provisioning>>(),
      std::make_shared<RecordAdapter<PuiSettings>>(),
      std::make_shared<RecordAdapter<RetryObject>>(),
      std::make_shared<EnumAdapter<RetryType>>(),
      std::make_shared<RecordAdapter<SipStatus>>(),
      std::make_shared<RecordAdapter<Sound>>(),
      std::make_shared<RecordAdapter<SyncContacts>>(),
      std::make_shared<RecordAdapter<Telephony>>(),
      std::make_shared<RecordAdapter<Template>>(),
      std::make_shared<EnumAdapter<UseIp6>>(),
      std::make_shared<RecordAdapter<VisibleMenus>>(),
  };
}

}  // namespace

void IsolatedZelvatRegistrar::registerAdapters(zelvat::TypeRegistryImpl& registry) {
  // The temporary list lives until the loop ends, so its pointers can be moved out instead of
  // copied. If a registration throws, the loop stops there and nothing here takes back the
  // adapters already added.
  for (auto& adapter : allAdapters()) registry.registerAdapter(std::move(adapter));
}

std::vector<std::string> IsolatedZelvatRegistrar::adapterNames() {
  std::vector<std::string> names;
  // The name goes into a string of its own, since the adapters of this list are gone when the
  // function returns.
  for (const auto& adapter : allAdapters()) names.push_back(adapter->name());
  return names;
}
