/*
 * Backs the form for the account's identity: fillFrom() copies the stored section into the fields,
 * and edits are written back as a changed copy of the whole identity. Text is kept by edited() and
 * stored on loss of focus, whereas switches store at once through storeChanged(). Coroutines that
 * use the model after a wait hold alive_ weakly and check it first. A change of the identity
 * section comes back through onNewConfig() and refills the form.
 */
#include "ui/registrar/registrar_config_model.h"

#include "config/live_config.h"
#include "helper/file_helper.h"
#include "l10n/s.h"
#include "logging/logger.h"
#include "provisioning/domain_check.h"
#include "provisioning/service_settings.h"
#include "runtime/async.h"
#include "ui/elements/toast.h"

namespace {

const logging::Logger kLog("RegistrarConfigWidget");

}  // namespace

// The password check reports through a callback, which unlocks revealing and notifies once; later
// reports change nothing. The fields are filled when listening has started, not in the constructor
// itself.
RegistrarConfigModel::RegistrarConfigModel(ViewContext& context, RegistrarPlatform platform)
    : context_(context), platform_(std::move(platform)), pwdCheck_([this] {
        if (context_.mounted() && !revealAllowed_) {
          revealAllowed_ = true;
          notify({RegistrarChange::state});
        }
      }) {
  LiveConfig::instance().registerVoidFor({this}, [this] { notify({RegistrarChange::state}); },
                                         {int(LiveCfgChange::enableIdentity)});
  auto listening = startCfgListening({CfgCat::identity});
  rt::Completer<void> ready;
  ready_ = ready.task();
  std::weak_ptr<bool> alive = alive_;
  listening.onDone([this, alive, ready] {
    if (alive.lock()) fillFrom(getIdentity());
    // Completed even when the model is already gone, so that nobody waiting on ready_ hangs.
    ready.complete();
  });
}

RegistrarConfigModel::~RegistrarConfigModel() {
  *alive_ = false;
  LiveConfig::instance().deregister({this});
  (void)stopCfgListening();
}

void RegistrarConfigModel::onNewConfig(CfgCat cat, const ConfigValue& section) {
  if (cat != CfgCat::identity) return;
  // The pointer form of any_cast gives null for another type instead of throwing, so such a
  // section is ignored.
  if (const auto* identity = std::any_cast<Identity>(&section)) fillFrom(*identity);
}

void RegistrarConfigModel::fillFrom(const Identity& identity) {
  for (TxtField field : kTxtFields) texts_[index(field)] = getIdValue(field);
  secure_ = identity.secure;
  certificatePath_ = identity.certificatePath.value_or("");
  useIp6_ = identity.useIp6.value_or(UseIp6::noPreference);
  useIce_ = identity.useIce.value_or(false);
  useTurn_ = identity.useTurn.value_or(false);
  useSystemDns_ = identity.useSystemDns.value_or(false);
  pwdCheck_.check(texts_[index(TxtField::password)], -1, -1);
  // With no password stored there is nothing to protect, so revealing is allowed without waiting
  // for the check.
  if (identity.password.empty()) revealAllowed_ = true;
  notify({RegistrarChange::fields});
  notify({RegistrarChange::state});
}

// The stored value as the field shows it, with unset options as empty text. The server field shows
// the serial taken from the domain, the reverse of what storeIdValue() builds.
std::string RegistrarConfigModel::getIdValue(TxtField field) {
  const Identity& identity = getIdentity();
  switch (field) {
    case TxtField::server: return provisioning::serialOfDomain(identity.domain).value_or("");
    case TxtField::username: return identity.username;
    case TxtField::extension: return identity.extension;
    case TxtField::vmb: return identity.vmb.value_or("");
    case TxtField::password: return identity.password;
    case TxtField::additionalDns: return identity.additionalDNSServer.value_or("");
  }
  return "";
}

// Keeps the text without storing or notifying; focusLost() passes it on, so the configuration
// isn't written on every keystroke.
void RegistrarConfigModel::edited(TxtField field, std::string text) { texts_[index(field)] = std::move(text); }

void RegistrarConfigModel::focusLost(TxtField field) { (void)storeIdValue(field, texts_[index(field)]); }

void RegistrarConfigModel::toast(const std::string& text) { elements::makeToast(&context_, text); }

rt::Task<void> RegistrarConfigModel::storeIdValue(TxtField field, std::string text) {
  // Leaving a field unchanged must not cause a write. The comparison is with the stored value, not
  // with the last text typed.
  if (text == getIdValue(field)) co_return;
  Identity identity = getIdentity();
  switch (field) {
    case TxtField::server: {
      // The user enters just the serial: 1234 becomes "s1234.pbx." followed by the maker's proxy
      // domain. If the result is no valid domain, a toast appears and nothing is stored, while the
      // typed text stays in texts_.
      std::string domain = "s" + text + ".pbx." + provisioning::makerProxyDomain();
      if (!provisioning::isValidDomain(domain)) {
        toast(context_.texts().invalidIdentity());
        co_return;
      }
      identity.domain = domain;
      break;
    }
    case TxtField::username: identity.username = text; break;
    case TxtField::extension: identity.extension = text; break;
    case TxtField::vmb: identity.vmb = text; break;
    case TxtField::password: identity.password = text; break;
    case TxtField::additionalDns: identity.additionalDNSServer = text; break;
  }
  auto storing = storeObject(identity);
  co_await storing;
}

bool RegistrarConfigModel::active() const { return LiveConfig::instance().enableIdentity(); }

void RegistrarConfigModel::setActive(bool on) { LiveConfig::instance().setEnableIdentity(on); }

// Applies `change` to a copy of the identity and stores it if `change` returns true. Returning
// false means the value was already set, which saves a write and the events that follow it.
rt::Task<void> RegistrarConfigModel::storeChanged(std::function<bool(Identity&)> change) {
  Identity identity = getIdentity();
  if (!change(identity)) co_return;
  auto storing = storeObject(identity);
  co_await storing;
}

rt::Task<void> RegistrarConfigModel::setSecure(bool on) {
  return storeChanged([on](Identity& identity) {
    if (identity.secure == on) return false;
    identity.secure = on;
    return true;
  });
}

rt::Task<void> RegistrarConfigModel::setUseIp6Value(int value) {
  // Checked before the cast, so a number outside 0 to 4 is ignored and never stored as a UseIp6.
  if (value < 0 || value > 4) return rt::Task<void>::done();
  const auto chosen = static_cast<UseIp6>(value);
  return storeChanged([chosen](Identity& identity) {
    // An unset option counts as noPreference, so choosing that while nothing is set stores
    // nothing.
    if (identity.useIp6.value_or(UseIp6::noPreference) == chosen) return false;
    identity.useIp6 = chosen;
    return true;
  });
}

rt::Task<void> RegistrarConfigModel::setUseIce(bool on) {
  return storeChanged([on](Identity& identity) {
    if (identity.useIce.value_or(false) == on) return false;
    identity.useIce = on;
    return true;
  });
}

rt::Task<void> RegistrarConfigModel::setUseTurn(bool on) {
  return storeChanged([on](Identity& identity) {
    if (identity.useTurn.value_or(false) == on) return false;
    identity.useTurn = on;
    return true;
  });
}

rt::Task<void> RegistrarConfigModel::selectCertificate() {
  std::weak_ptr<bool> alive = alive_;
  auto picking = pickAndStoreCertificate();
  bool ok = co_await picking;
  if (!ok && alive.lock()) toast(context_.texts().copyFileFailed());
}

rt::Task<bool> RegistrarConfigModel::pickAndStoreCertificate() {
  std::weak_ptr<bool> alive = alive_;
  // Turns the file chooser's callback into something to await. The callback holds its own copy of
  // the completer and doesn't touch the model, so it may arrive after the page has closed.
  rt::Completer<std::optional<std::string>> picked;
  platform_.chooseFile({"pem", "crt"}, [picked](std::optional<std::string> path) { picked.complete(std::move(path)); });
  auto choosing = picked.task();
  std::optional<std::string> path = co_await choosing;
  if (!path || !alive.lock()) co_return false;
  // Works on a copy of the path and uses no member, so the copying doesn't depend on the model
  // staying alive.
  auto copying = rt::runBlocking([source = *path] { return copyFileWithUuidTarget(source); });
  std::optional<std::string> copy = co_await copying;
  if (!alive.lock()) co_return false;
  if (!copy) {
    kLog.warning("copy cert failed");
    co_return false;
  }
  // Falls back to the file the user picked if the copy can't be found.
  const std::string newPath = fileExists(*copy) ? *copy : *path;
  // Read after the waits, so changes stored while the chooser was open aren't overwritten with old
  // values.
  Identity identity = getIdentity();
  if (newPath != identity.certificatePath.value_or("")) {
    // Only our own copies are deleted: a path from provisioning or an
    // import may name any file of the user.
    deleteOwnUuidCopy(certificatePath_);
    identity.certificatePath = newPath;
    auto storing = storeObject(identity);
    co_await storing;
  }
  co_return true;
}

// Stores an empty path instead of unsetting the option; fillFrom() reads both as empty.
rt::Task<void> RegistrarConfigModel::deleteCertificate() {
  deleteOwnUuidCopy(certificatePath_);
  Identity identity = getIdentity();
  identity.certificatePath = "";
  auto storing = storeObject(identity);
  co_await storing;
}

// Ignored until revealAllowed_ is set, by the password check or by an empty stored password.
void RegistrarConfigModel::togglePasswordHidden() {
  if (!revealAllowed_) return;
  passwordHidden_ = !passwordHidden_;
  notify({RegistrarChange::state});
}

// Runs the check on the text as currently typed, which may differ from the stored password.
void RegistrarConfigModel::passwordSelectionChanged(int start, int end) {
  pwdCheck_.check(texts_[index(TxtField::password)], start, end);
}
