#pragma once
// The SIP account form's model: the parts of the identity a user of the
// cloud PBX may change, each stored as soon as it is committed (text fields
// when they lose the focus, switches and the drop-down when they change),
// the account's run-time switch and the own certificate. Logger
// "RegistrarConfigWidget".
#include <array>
#include <functional>
#include <optional>
#include <string>

#include "config/config_listening.h"
#include "config/identity.h"
#include "helper/observe.h"
#include "runtime/task.h"
#include "ui/setup/pwd_visibility_check.h"
#include "ui/view_context.h"

enum class TxtField { server, username, extension, vmb, password, additionalDns };
inline constexpr std::array<TxtField, 6> kTxtFields{TxtField::server,   TxtField::username, TxtField::extension,
                                                    TxtField::vmb,      TxtField::password, TxtField::additionalDns};

// fields: the model set the texts (a new identity); state: anything else to redraw.
enum class RegistrarChange { fields, state };
using RegistrarEvent = ChangeEvent<RegistrarChange>;

// The drop-down's entries, top to bottom: UseIp6 and its position in UseIp6.
inline constexpr std::array<UseIp6, 5> kIp6Entries{UseIp6::noPreference, UseIp6::preferV6, UseIp6::preferV4,
                                                   UseIp6::disableV6, UseIp6::v6Only};

struct RegistrarPlatform {
  // Lets the user pick one file with one of the extensions; none when cancelled.
  std::function<void(std::vector<std::string>, std::function<void(std::optional<std::string>)>)> chooseFile;

  // The desktop's file chooser (defined with the views).
  static RegistrarPlatform desktop();
};

class RegistrarConfigModel : public Notifier<RegistrarEvent>, public ConfigListeningMixin {
 public:
  RegistrarConfigModel(ViewContext& context, RegistrarPlatform platform);
  ~RegistrarConfigModel() override;

  rt::Task<void> ready() const { return ready_; }

  // The text to show for a field, from the current identity.
  std::string getIdValue(TxtField field);
  // The field's text as edited (its controller).
  const std::string& text(TxtField field) const { return texts_[index(field)]; }
  void edited(TxtField field, std::string text);
  // The field lost the focus: its text is committed.
  void focusLost(TxtField field);
  rt::Task<void> storeIdValue(TxtField field, std::string text);

  bool active() const;
  void setActive(bool on);
  bool secure() const { return secure_; }
  rt::Task<void> setSecure(bool on);
  // Position in the drop-down's values (UseIp6 order); outside 0-4 ignored.
  int useIp6Value() const { return static_cast<int>(useIp6_); }
  rt::Task<void> setUseIp6Value(int value);
  bool useIce() const { return useIce_; }
  rt::Task<void> setUseIce(bool on);
  bool useTurn() const { return useTurn_; }
  rt::Task<void> setUseTurn(bool on);
  // The additional DNS field is shown only while the system's DNS is not used.
  bool showAdditionalDns() const { return !useSystemDns_; }
  const std::string& certificatePath() const { return certificatePath_; }
  // Picks, copies and stores a certificate; the toast copyFileFailed on failure.
  rt::Task<void> selectCertificate();
  rt::Task<void> deleteCertificate();

  bool passwordHidden() const { return passwordHidden_; }
  bool revealAllowed() const { return revealAllowed_; }
  void togglePasswordHidden();
  void passwordSelectionChanged(int start, int end);

 protected:
  void onNewConfig(CfgCat cat, const ConfigValue& section) override;
  bool isMounted() const override { return context_.mounted(); }

 private:
  static std::size_t index(TxtField field) { return static_cast<std::size_t>(field); }
  void fillFrom(const Identity& identity);
  // Changes one value of the current identity and stores it when it differs.
  rt::Task<void> storeChanged(std::function<bool(Identity&)> change);
  rt::Task<bool> pickAndStoreCertificate();
  void toast(const std::string& text);

  ViewContext& context_;
  RegistrarPlatform platform_;
  std::array<std::string, 6> texts_;
  bool secure_ = true;
  std::string certificatePath_;
  UseIp6 useIp6_ = UseIp6::noPreference;
  bool useIce_ = true;
  bool useTurn_ = false;
  bool useSystemDns_ = true;
  bool passwordHidden_ = true;
  bool revealAllowed_ = false;
  PwdVisibilityCheck pwdCheck_;
  rt::Task<void> ready_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
