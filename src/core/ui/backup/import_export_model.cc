/*
 * Runs the dialogs and file steps for exporting and importing the settings as XML, with the real
 * work done by the functions in platform_. Both exports pass through askConsent() first; showXml()
 * then displays a masked text, while saveXml() asks for a path and writes the file. Imports come
 * from an editable clipboard text or from a chosen file, and a failure ends in a toast if the page
 * is still shown. Each wait can outlast the model, so the coroutines hold a weak pointer to alive_
 * and test it before they use members again.
 */
#include "ui/backup/import_export_model.h"

#include <filesystem>

#include "config/xml_document.h"
#include "helper/file_helper.h"
#include "runtime/async.h"
#include "l10n/locale_name.h"
#include "l10n/s.h"
#include "logging/logger.h"
#include "provisioning/settings_merge.h"
#include "ui/elements/toast.h"

namespace {
const logging::Logger kLog("ImportExportPui");

// A failure with its reason takes longer to read than a notice.
constexpr int kFailureSeconds = 10;

// Answers of a dialog as a task: the index chosen, none when dismissed.
rt::Task<std::optional<int>> ask(ViewContext& context, DialogRequest request) {
  // The callback holds a copy of the completer that completes the task awaited here, so an answer
  // resumes the caller. It is set before the request is moved into showDialog().
  rt::Completer<std::optional<int>> answered;
  request.onAnswer = [answered](std::optional<int> answer) mutable { answered.complete(answer); };
  context.showDialog(std::move(request));
  auto waiting = answered.task();
  co_return co_await waiting;
}
}  // namespace

ImportExportModel::ImportExportModel(ViewContext& context, ImportExportPlatform platform)
    : context_(context), platform_(std::move(platform)) {}

ImportExportModel::~ImportExportModel() { *alive_ = false; }

// Reads members, so after a wait it may be called only once alive.lock() has succeeded; that is
// why the callers test in this order.
bool ImportExportModel::shown() const { return *alive_ && context_.mounted(); }

// Accepts exactly two letters in either case: "ok", "Ok" and "OK" pass, while "okay" or "ok " with
// a trailing space do not.
bool ImportExportModel::isConsent(const std::string& text) {
  return text.size() == 2 && (text[0] == 'o' || text[0] == 'O') && (text[1] == 'k' || text[1] == 'K');
}

std::string ImportExportModel::consentAsset(const std::string& assetsDir, const std::string& language) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(assetsDir) / "html";
  const fs::path own = dir / ("dsgvo_export_" + language + ".html");
  std::error_code error;
  // For "de" this looks for html/dsgvo_export_de.html and otherwise falls through to the English
  // page. A language with a slash would name a path in another directory and is not tried. The
  // error_code overload reports a failed file check as false instead of throwing.
  if (!language.empty() && language.find('/') == std::string::npos && fs::is_regular_file(own, error)) {
    return own.string();
  }
  return (dir / "dsgvo_export_en.html").string();
}

// Masks a parsed copy and turns it back into text, so the caller's string keeps its passwords;
// showXml() needs both forms.
std::string ImportExportModel::maskedXml(const std::string& xml) {
  XmlDoc doc = parseXmlDocument(xml, nullptr);
  if (!doc) return xml;
  hidePasswords(xmlDocGetRootElement(doc.get()));
  return xmlDocumentText(doc.get(), true);
}

rt::Task<bool> ImportExportModel::askConsent() {
  std::weak_ptr<bool> alive = alive_;
  const std::string language = l10n::languagePart(S::currentLocaleName()).value_or("en");
  const std::string assetsDir = platform_.assetsDir;
  // The lambda captures copies of the strings and not the model, so the reading does not depend on
  // the model staying alive.
  auto loading = rt::runBlocking([assetsDir, language] {
    std::optional<std::string> html = readTextFile(consentAsset(assetsDir, language));
    // The language's page can exist and still fail to read, hence the second attempt with the
    // English one. If that fails too, the dialog appears with an empty page and still asks for the
    // confirmation.
    if (!html) html = readTextFile((std::filesystem::path(assetsDir) / "html" / "dsgvo_export_en.html").string());
    return html.value_or("");
  });
  std::string html = co_await loading;
  if (!alive.lock() || !shown()) co_return false;
  const S& texts = context_.texts();
  auto field = std::make_shared<DialogField>();
  field->width = 50;
  field->submitButton = 1;
  DialogRequest request;
  request.title = texts.exportXml();
  request.html = html;
  request.text = texts.acceptWithOkText();
  request.textIsWarning = true;
  request.buttons = {texts.cancelLabel(), texts.acceptLabel()};
  request.field = field;
  // Button 0 closes the dialog at once, but button 1 closes it only when the typed text is a
  // consent. The field is shared with the dialog, so this sees what was typed up to the click.
  request.closesOn = [field](int button) { return button != 1 || isConsent(field->text); };
  auto asking = ask(context_, std::move(request));
  std::optional<int> answer = co_await asking;
  // Only index 1 counts as consent; a dismissed dialog gives an empty optional, which compares
  // unequal to 1. No member is used after the wait, so the callers do the alive check.
  co_return answer == 1;
}

rt::Task<void> ImportExportModel::showXml() {
  std::weak_ptr<bool> alive = alive_;
  auto consent = askConsent();
  if (!co_await consent || !alive.lock()) co_return;
  auto building = platform_.settingsXml();
  std::string xml = co_await building;
  if (!alive.lock() || !shown()) co_return;
  const S& texts = context_.texts();
  auto field = std::make_shared<DialogField>();
  field->multiLine = true;
  field->editable = false;
  field->text = maskedXml(xml);
  DialogRequest request;
  request.title = texts.switchToSettingsScreen();
  request.buttons = {texts.copyLabel()};
  request.field = field;
  // Copy keeps the passwords: an import of masked values would overwrite them.
  auto copy = platform_.writeClipboard;
  // Copy is index 0, the dialog's only button. The callback owns the clipboard function and the
  // text, so it works even when the model is gone before the answer.
  request.onAnswer = [copy, xml](std::optional<int> answer) {
    if (answer == 0 && copy) copy(xml);
  };
  context_.showDialog(std::move(request));
}

rt::Task<void> ImportExportModel::saveXml() {
  std::weak_ptr<bool> alive = alive_;
  auto consent = askConsent();
  if (!co_await consent) co_return;
  if (!alive.lock()) co_return;
  rt::Completer<std::optional<std::string>> chosen;
  // The chooser must call back on cancel as well, with an empty path, since this coroutine waits
  // until the completer is completed.
  platform_.chooseSavePath(kProposedName, [chosen](std::optional<std::string> path) mutable { chosen.complete(path); });
  auto choosing = chosen.task();
  std::optional<std::string> path = co_await choosing;
  if (!path || !alive.lock()) co_return;
  auto saving = platform_.save(*path);
  SettingsExport saved = co_await saving;
  // A successful save ends without a message. A failure is logged while the model exists, even if
  // the page is no longer shown; the toast also needs the page.
  if (saved || !alive.lock()) co_return;
  kLog.warning("could not save the settings to " + *path + ": " + saved.reason);
  if (shown()) elements::makeToast(&context_, exportFailureText(context_.texts(), *path, saved), kFailureSeconds);
}

std::string ImportExportModel::exportFailureText(const S& texts, const std::string& path, const SettingsExport& failed) {
  if (failed.failure == SettingsExport::Failure::notReadBack) return texts.exportNotReadBack(failed.reason);
  return texts.exportNotWritten(path, failed.reason);
}

rt::Task<void> ImportExportModel::importFromClipboard() {
  std::weak_ptr<bool> alive = alive_;
  if (!shown()) co_return;
  std::string text;
  try {
    auto reading = platform_.readClipboard();
    text = (co_await reading).value_or("");
  } catch (const std::exception& e) {
    kLog.warning(std::string("failed to fetch clipboard data: ") + e.what());
    // The notice goes into the editable field, so the dialog still opens and the user can replace
    // it with the XML by hand.
    text = "unable to fetch clipboard";
  }
  if (!alive.lock() || !shown()) co_return;
  const S& texts = context_.texts();
  auto field = std::make_shared<DialogField>();
  field->multiLine = true;
  field->hint = texts.pasteXmlHere();
  field->text = text;
  DialogRequest request;
  request.title = texts.importXml();
  request.buttons = {texts.buttonCancelLabel(), texts.buttonAffirmLabel()};
  request.field = field;
  auto asking = ask(context_, std::move(request));
  std::optional<int> answer = co_await asking;
  if (answer != 1 || !alive.lock()) co_return;
  // Takes the text from the shared field and not from the clipboard string, so edits made in the
  // dialog are imported.
  auto importing = importText(field->text);
  co_await importing;
}

rt::Task<void> ImportExportModel::importText(std::string text) {
  std::weak_ptr<bool> alive = alive_;
  auto importing = platform_.importText(std::move(text));
  bool imported = co_await importing;
  if (imported || !alive.lock() || !shown()) co_return;
  elements::makeToast(&context_, context_.texts().importXmlFailed());
}

rt::Task<void> ImportExportModel::importFromFile() {
  std::weak_ptr<bool> alive = alive_;
  // Three outcomes matter: true is a success, false a failure with a toast, and empty ends quietly
  // without a message. An exception is turned into false below.
  std::optional<bool> imported;
  try {
    auto importing = platform_.importChosenFile();
    imported = co_await importing;
  } catch (const std::exception& e) {
    kLog.warning(std::string("could not import the settings file: ") + e.what());
    imported = false;
  }
  if (!imported || *imported || !alive.lock() || !shown()) co_return;
  elements::makeToast(&context_, context_.texts().importXmlFailed());
}
