#pragma once
// The directory accounts page's model: the Google, Exchange (EWS) and
// Outlook accounts of the "contactsAccounts" section, added, named, typed,
// connected, logged in and deleted. The page keeps its own copy of the
// section, replaced by every stored change, and stores that copy whole after
// each edit; LDAP accounts are part of it, never shown, and pass unchanged.
//
// The Google login's device-code dialog and the Microsoft login's wait are
// state here; the view draws them.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config_listening.h"
#include "config/contacts_account.h"
#include "helper/json.h"
#include "helper/observe.h"
#include "runtime/task.h"
#include "runtime/clock.h"
#include "config/local_contact.h"
#include "ui/view_context.h"

class S;

namespace sync_accounts {

enum class SyncAccountsChange { accounts, expanded, dialogs, focus };

// An account's subtitle: the text and whether it shows in red.
struct StatusText {
  std::string text;
  bool red = true;
  bool operator==(const StatusText&) const = default;
};

// One entry of the Google group choice.
struct ContactGroup {
  std::string resourceName;
  std::string label;
};

// The group choice of one Google account, built once per page.
struct ContactGroupCache {
  std::vector<ContactGroup> entries;
  std::optional<std::size_t> selected;
};

// One entry of the type choice.
struct ContactsAccountTypeMenuItem {
  ContactsAccountType type;
  std::string label;
};

// The Google login's device-code dialog.
struct DeviceCodeDialog {
  std::string uuid;
  std::string userCode;
  std::string verificationUrl;
  std::string deviceCode;
  int interval = 5;
  int expiresIn = 1800;
};

class SyncAccountSettingsState : public Notifier<ChangeEvent<SyncAccountsChange>>, public ConfigListeningMixin {
 public:
  static constexpr rt::Duration kFocusDelay = std::chrono::milliseconds(100);
  static constexpr rt::Duration kFetchDelay = std::chrono::milliseconds(500);

  explicit SyncAccountSettingsState(ViewContext& context);
  ~SyncAccountSettingsState() override;

  // Listens to the section and to the contacts manager; completes once the
  // section has been read.
  rt::Task<void> start();

  const ContactsAccountMap& accounts() const { return accounts_; }
  const ContactsAccount* account(const std::string& uuid) const { return accounts_.find(uuid); }
  // The uuids of the tiles, in the section's order (LDAP accounts left out).
  std::vector<std::string> shownUuids() const;

  static StatusText statusText(const ContactsAccount& account, const S& s);
  static bool typeLocked(const ContactsAccount& account);
  static std::vector<ContactsAccountTypeMenuItem> typeMenu(const S& s);
  // Outlook's category choice: value and label, "All contacts" first.
  static std::vector<std::pair<std::string, std::string>> categoryEntries(const ContactsAccount& account,
                                                                          const S& s);
  static bool connectOffered(const ContactsAccount& account);
  static bool authenticateOffered(const ContactsAccount& account);

  // The "add" button shows only while no tile is expanded.
  bool addVisible() const { return !expanded_; }
  // Adds an unstored Google account, expands it and, 100 ms later, asks the
  // view to scroll to it and focus its name. Gives its uuid.
  std::string add();
  const std::optional<std::string>& expanded() const { return expanded_; }
  void setExpanded(const std::string& uuid, bool expanded);
  // The name field the view is to focus (set 100 ms after "add").
  const std::optional<std::string>& focusRequest() const { return focusRequest_; }
  void focusTaken() { focusRequest_.reset(); }

  void chooseType(const std::string& uuid, ContactsAccountType type);
  void nameChanged(const std::string& uuid, const std::string& name);
  void nameFocusLost(const std::string& uuid);
  // "uri", "user" or "password" of an EWS account.
  void ewsFieldChanged(const std::string& uuid, const std::string& key, const std::string& value);
  rt::Task<void> connect(std::string uuid);
  rt::Task<void> authenticate(std::string uuid);

  const ContactGroupCache* groupCache(const std::string& uuid) const;
  rt::Task<void> chooseGroup(std::string uuid, std::size_t index);
  rt::Task<void> chooseCategory(std::string uuid, std::string value);

  // Asks, then removes the account, stops its login and stores.
  rt::Task<void> deleteAccount(std::string uuid);

  // The Google login dialog.
  const std::optional<DeviceCodeDialog>& deviceDialog() const { return deviceDialog_; }
  bool waiting() const { return waiting_; }
  // Shows the dialog for a device-code answer; false (logged) when the
  // answer lacks what the login needs.
  bool openDeviceDialog(const std::string& uuid, const Json& answer);
  // The dialog's "Authenticate".
  void dialogAuthenticate();
  // The dialog closed in any way; the polling goes on.
  void dialogClosed();

  // The account whose Microsoft login runs (its dialog is open).
  const std::optional<std::string>& outlookLogin() const { return outlookLogin_; }
  void cancelOutlookLogin();

 protected:
  void onNewConfig(CfgCat cat, const ConfigValue& section) override;
  bool isMounted() const override { return *alive_; }

 private:
  void applyAccounts(ContactsAccountMap accounts);
  void changed(SyncAccountsChange change) { notify({change}); }
  ContactsAccount* editable(const std::string& uuid);
  void store();
  rt::Task<void> buildGroupCache(std::string uuid);
  rt::Task<void> fetchLater(ContactType type);

  ViewContext& context_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  ContactsAccountMap accounts_;
  std::optional<std::string> expanded_;
  std::optional<std::string> focusRequest_;
  rt::Timer focusTimer_;
  std::map<std::string, ContactGroupCache> groupCaches_;
  std::map<std::string, bool> groupCacheRunning_;
  std::optional<DeviceCodeDialog> deviceDialog_;
  bool waiting_ = false;
  std::optional<std::string> outlookLogin_;
  bool listening_ = false;
};

}  // namespace sync_accounts
