/*
 * Turns typed or imported credentials into a stored provisioning section, runs provisioning with
 * it and closes the page when the resulting identity has a username, password and domain. Text
 * fields are filled from the configuration at first and again on each provisioning notice, and
 * views learn of changes through notifications. A run goes from submit or importXml through
 * nextPressed to doProvisioning, with busy_ keeping a second run out. Coroutines hold a weak
 * reference to alive_ and look at it after a wait before they touch members.
 */
#include "ui/setup/setup_page_model.h"

#include <filesystem>

#include "config/config.h"
#include "config/config_error.h"
#include "helper/string_utils.h"
#include "l10n/s.h"
#include "logging/log_file_writer.h"
#include "logging/logger.h"
#include "net/http_types.h"
#include "provisioning/provisioning_exception.h"
#include "provisioning/provisioning_service.h"
#include "runtime/async.h"
#include "ui/elements/toast.h"
#include "ui/navigator.h"

namespace {

const logging::Logger kLog("setup");

bool complete(const std::string& a, const std::string& b) { return !a.empty() && !b.empty(); }

}  // namespace

SetupPageModel::SetupPageModel(ViewContext& context, SetupPagePlatform platform, std::function<void(bool)> close)
    : context_(context),
      platform_(std::move(platform)),
      close_(std::move(close)),
      pwdCheck_([this] {
        // The check can fire this again and again; the flag limits the notification to the first
        // time. The mounted test comes first because a page that is gone has nothing to redraw.
        if (context_.mounted() && !revealAllowed_) {
          revealAllowed_ = true;
          changed(SetupChange::state);
        }
      }) {
  auto listening = startCfgListening({CfgCat::provisioning, CfgCat::identity});
  rt::Completer<void> ready;
  ready_ = ready.task();
  std::weak_ptr<bool> alive = alive_;
  listening.onDone([this, alive, ready] {
    // What the user typed while the section loaded stays.
    if (alive.lock() && !userEdited_) fillFrom(getProvisioning());
    // Completed even when the model is gone or the user has typed, so that a caller waiting on
    // ready() is not left hanging.
    ready.complete();
  });
}

SetupPageModel::~SetupPageModel() {
  *alive_ = false;
  (void)stopCfgListening();
}

void SetupPageModel::onNewConfig(CfgCat cat, const ConfigValue& section) {
  // Identity is subscribed to as well, but its changes leave the text fields alone.
  if (cat != CfgCat::provisioning) return;
  if (const auto* provisioning = std::any_cast<Provisioning>(&section)) fillFrom(*provisioning);
}

void SetupPageModel::fillFrom(const Provisioning& provisioning) {
  username_ = provisioning.username;
  password_ = provisioning.password;
  // Reported without a selection, so the loaded password is not remembered as selected text.
  pwdCheck_.check(password_, -1, -1);
  // The callback of the check skips an unmounted page; setting the flag here covers an empty
  // password in that case too.
  if (password_.empty()) revealAllowed_ = true;
  credentialsComplete_ = complete(provisioning.username, provisioning.password);
  changed(SetupChange::fields);
  changed(SetupChange::state);
}

void SetupPageModel::usernameEdited(std::string text) {
  username_ = std::move(text);
  userEdited_ = true;
  edited();
}

void SetupPageModel::passwordEdited(std::string text) {
  password_ = std::move(text);
  userEdited_ = true;
  edited();
}

void SetupPageModel::edited() {
  error_.reset();
  credentialsComplete_ = complete(username_, password_);
  changed(SetupChange::state);
}

void SetupPageModel::passwordSelectionChanged(int start, int end) { pwdCheck_.check(password_, start, end); }

void SetupPageModel::togglePasswordHidden() {
  if (!revealAllowed_) return;
  passwordHidden_ = !passwordHidden_;
  changed(SetupChange::state);
}

// The returned task is dropped: progress and failures reach the view through busy_ and error_.
void SetupPageModel::submit() {
  if (canSubmit()) (void)nextPressed();
}

void SetupPageModel::setError(std::optional<std::string> text, bool offerLogs) {
  error_ = std::move(text);
  offerLogSaving_ = offerLogs;
  changed(SetupChange::state);
}

rt::Task<void> SetupPageModel::nextPressed(bool import) {
  if (busy_) co_return;
  std::weak_ptr<bool> alive = alive_;
  // Set before the first wait, so a second press during the run returns at the test above.
  busy_ = true;
  changed(SetupChange::state);
  Provisioning section = getProvisioning();
  if (import) {
    // As the import stored it; the listener's copy may not be reloaded yet.
    auto reading = Config::fromMemory();
    Config stored = co_await reading;
    if (!alive.lock()) co_return;
    section = stored.provisioning;
  } else {
    // Blanks around the username are dropped, while the password is stored exactly as typed.
    section.username = helper::StringUtils::trim(username_);
    section.password = password_;
  }
  auto storing = storeObject(section);
  co_await storing;
  if (!alive.lock()) co_return;
  // A username of blanks passes the completeness test but is empty after trimming. Such a section
  // is stored without a provisioning run, and the page becomes idle again.
  if (!section.username.empty() && !section.password.empty()) {
    auto running = doProvisioning(section);
    co_await running;
    if (!alive.lock()) co_return;
  }
  busy_ = false;
  changed(SetupChange::state);
}

rt::Task<void> SetupPageModel::doProvisioning(Provisioning section) {
  std::weak_ptr<bool> alive = alive_;
  std::exception_ptr failure;
  bool result = false;
  std::optional<std::string> unknown;
  // The handlers just record what went wrong; reporting waits until the alive test below, because
  // setError writes members. The listed exception types get a translated reason, others show their
  // own message.
  try {
    auto running = provisioning::performProvisioning(section, true);
    result = co_await running;
  } catch (const provisioning::ProvisioningException&) {
    failure = std::current_exception();
  } catch (const net::HttpError&) {
    failure = std::current_exception();
  } catch (const provisioning::ProvisioningDocumentError&) {
    failure = std::current_exception();
  } catch (const ConfigFormatError&) {
    failure = std::current_exception();
  } catch (const std::exception& e) {
    unknown = e.what();
  } catch (...) {
    unknown = "unknown";
  }
  if (!alive.lock()) co_return;
  if (unknown) {
    setError("An unknown error occurred: " + *unknown, true);
    co_return;
  }
  if (failure) {
    bool offerLogs = true;
    try {
      std::rethrow_exception(failure);
    } catch (const provisioning::ProvisioningException& e) {
      // Saving logs is not offered for the three codes that getErrorReason answers with the
      // credentials hint: 404 gives no offer, 500 does. Both places must name the same codes.
      offerLogs = !(e.statusCode == 403 || e.statusCode == 404 || e.statusCode == 495);
    } catch (...) {
    }
    setError(getErrorReason(failure), offerLogs);
    co_return;
  }
  // The identity as the run stored it, not the listener's copy, which may
  // not have been reloaded yet.
  auto reading = Config::fromMemory();
  Config stored = co_await reading;
  if (!alive.lock()) co_return;
  const Identity& identity = stored.identity;
  // A run without an exception is not enough: if one of these three values is empty, the page
  // stays open with an error.
  if (!identity.username.empty() && !identity.password.empty() && !identity.domain.empty()) {
    provisioningDone(result);
    co_return;
  }
  kLog.warning(kIncompleteWarning);
  setError(context_.texts().provisioningIncomplete(), true);
}

// Rethrows to tell the types apart. A provisioning failure with 403 asks to check the credentials,
// one with 500 shows its reason and code, and the other recorded types count as connection errors.
std::string SetupPageModel::getErrorReason(const std::exception_ptr& error) {
  const S& texts = context_.texts();
  try {
    std::rethrow_exception(error);
  } catch (const provisioning::ProvisioningException& e) {
    kLog.warning("provisioning failed with " + std::to_string(e.statusCode));
    if (e.statusCode == 403 || e.statusCode == 404 || e.statusCode == 495) return texts.checkCredentials();
    return texts.unknownError(e.reason.value_or(""), e.statusCode);
  } catch (...) {
    return texts.connectionError();
  }
}

void SetupPageModel::provisioningDone(bool result) {
  if (!context_.mounted()) {
    kLog.warning("unable to cleanupStack in SetupPage cause not mounted");
    kLog.warning("unable to pop in SetupPage cause not mounted");
    return;
  }
  kLog.fine("pop: " + navigatorKey().currentRoute() + " type: SetupPage");
  if (close_) close_(result);
}

rt::Task<void> SetupPageModel::importXml() {
  std::weak_ptr<bool> alive = alive_;
  auto importing = platform_.importConfig();
  bool imported = co_await importing;
  if (!imported || !alive.lock()) co_return;
  // The import has already stored its section, so the run reads that instead of the text fields.
  auto next = nextPressed(true);
  co_await next;
}

rt::Task<void> SetupPageModel::saveLogs() {
  std::weak_ptr<bool> alive = alive_;
  auto collecting = platform_.collectLogs();
  std::vector<ShareableLog> logs = co_await collecting;
  if (logs.empty() || !alive.lock()) co_return;
  rt::Completer<std::optional<std::string>> chosen;
  // Bridges the chooser's callback to a task that can be awaited; a cancelled choice arrives as an
  // empty optional and ends the saving quietly.
  platform_.chooseDirectory([chosen](std::optional<std::string> path) { chosen.complete(std::move(path)); });
  auto choosing = chosen.task();
  std::optional<std::string> directory = co_await choosing;
  if (!directory) co_return;
  // The lambda owns copies of the logs and the directory, so writing does not depend on the model
  // staying alive.
  auto writing = rt::runBlocking([logs, dir = *directory] { return writeShareableLogs(logs, dir); });
  bool ok = co_await writing;
  if (!ok && alive.lock() && context_.mounted()) elements::makeToast(&context_, context_.texts().copyFileFailed());
}

bool writeShareableLogs(const std::vector<ShareableLog>& logs, const std::string& directory) {
  bool allWritten = true;
  for (const auto& log : logs) {
    // Only the base name: the file lands in the chosen directory.
    std::string name = std::filesystem::path(log.name).filename().string();
    // A log called app.log with a gzip type is written as app.log.gz.
    if (log.file.mimeType.find("gzip") != std::string::npos) name += ".gz";
    const auto target = std::filesystem::path(directory) / name;
    try {
      // Saved copies are the user's alone, as the log files are.
      logging::writeOwnerOnlyFile(target.string(), std::string(log.file.bytes.begin(), log.file.bytes.end()));
    } catch (const std::exception& e) {
      kLog.warning("could not write log file " + target.string() + ": " + e.what());
      allWritten = false;
    }
  }
  return allWritten;
}
