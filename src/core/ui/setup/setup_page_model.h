#pragma once
// The first-run setup page's model: the provisioning credentials, the run
// of provisioning by credentials, its failures, the import of a settings
// file and saving the logs after a failure. The page closes itself (through
// `close`) once provisioning gave a complete identity; it cannot be left
// otherwise. Logger "setup".
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config_listening.h"
#include "helper/observe.h"
#include "logging/log_central.h"
#include "runtime/task.h"
#include "ui/setup/pwd_visibility_check.h"
#include "ui/view_context.h"

// fields: the model set the texts of the fields (from storage); state: flags or error.
enum class SetupChange { fields, state };
using SetupEvent = ChangeEvent<SetupChange>;

// What the page asks of the desktop; tests give their own.
struct SetupPagePlatform {
  // Lets the user choose a directory; none when cancelled.
  std::function<void(std::function<void(std::optional<std::string>)>)> chooseDirectory;
  // Lets the user choose a settings XML file and imports it; false when nothing was imported.
  std::function<rt::Task<bool>()> importConfig;
  std::function<rt::Task<std::vector<ShareableLog>>()> collectLogs;

  // The desktop's chooser, import and log centre (defined with the views).
  static SetupPagePlatform desktop();
};

class SetupPageModel : public Notifier<SetupEvent>, public ConfigListeningMixin {
 public:
  static constexpr const char* kIncompleteWarning = "received data is incomplete, check provisioning-template in pbx";

  SetupPageModel(ViewContext& context, SetupPagePlatform platform, std::function<void(bool)> close);
  ~SetupPageModel() override;

  // Completes when the stored credentials are in the fields.
  rt::Task<void> ready() const { return ready_; }

  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  const std::optional<std::string>& error() const { return error_; }
  bool offerLogSaving() const { return offerLogSaving_; }
  bool passwordHidden() const { return passwordHidden_; }
  bool revealAllowed() const { return revealAllowed_; }
  bool credentialsComplete() const { return credentialsComplete_; }
  bool busy() const { return busy_; }
  // The check button acts.
  bool canSubmit() const { return credentialsComplete_ && !busy_; }

  // The user edited a field.
  void usernameEdited(std::string text);
  void passwordEdited(std::string text);
  // Every change of the password field, text or selection (characters).
  void passwordSelectionChanged(int start, int end);
  void togglePasswordHidden();
  // The check button: only while complete and idle.
  void submit();
  // Stores the credentials and runs provisioning.
  rt::Task<void> nextPressed(bool import = false);
  rt::Task<void> importXml();
  rt::Task<void> saveLogs();
  // The system's back action: refused.
  bool back() { return false; }

 protected:
  void onNewConfig(CfgCat cat, const ConfigValue& section) override;
  bool isMounted() const override { return context_.mounted(); }

 private:
  // With the section as just stored.
  rt::Task<void> doProvisioning(Provisioning section);
  std::string getErrorReason(const std::exception_ptr& error);
  void provisioningDone(bool result);
  void fillFrom(const Provisioning& provisioning);
  void edited();
  void setError(std::optional<std::string> text, bool offerLogs);
  void changed(SetupChange change) { notify({change}); }
  rt::Task<void> writeLogs(std::vector<ShareableLog> logs);

  ViewContext& context_;
  SetupPagePlatform platform_;
  std::function<void(bool)> close_;
  std::string username_;
  std::string password_;
  std::optional<std::string> error_;
  bool offerLogSaving_ = false;
  bool passwordHidden_ = true;
  bool revealAllowed_ = false;
  bool credentialsComplete_ = false;
  bool userEdited_ = false;  // typed into a field since the page opened
  bool busy_ = false;
  PwdVisibilityCheck pwdCheck_;
  rt::Task<void> ready_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Writes each log into `directory` ("<name>.gz" for gzip content), replacing
// files; a file that cannot be written is logged (WARNING) and the others are
// written. False when any failed.
bool writeShareableLogs(const std::vector<ShareableLog>& logs, const std::string& directory);
