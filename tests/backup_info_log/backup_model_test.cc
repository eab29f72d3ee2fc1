// The backup page's model without GTK: consent, shown and copied XML, saving
// through the real export, imports into the in-memory config box.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "command_output.h"
#include "config_samples.h"
#include "config/config.h"
#include "l10n/s.h"
#include "memory_config_box.h"
#include "config/identity.h"
#include "provisioning/settings_merge.h"
#include "recording_context.h"
#include "temp_home.h"
#include "ui/backup/import_export_model.h"
#include "virtual_clock_scope.h"
#include "worker_test_util.h"

namespace {

namespace fs = std::filesystem;

// A path that cannot be read gives 0, which differs from any mode the tests expect. The mask drops
// the file type and keeps the permission bits.
unsigned modeOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Runs the model on a worker named "main" with a recording context in place of the screen. Chooser
// and clipboard are fakes steered by the fields below, while export and import are the real
// functions working on the in-memory store. The model lives on the worker, so the test thread
// reaches it and its dialogs through runOn.
class BackupModel : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store, the account and the language have to be in place before make(), since the actions
    // read all three.
    installMemoryConfig(*worker_, store_);
    Identity identity;
    identity.username = "alice";
    identity.password = "s3cret-pw";
    identity.port = 5060;
    store_->put("identity", identity);
    runOn(*worker_, [] { S::load("en_US"); });
    make();
  }
  void TearDown() override {
    // Destroys the model on the worker it was made on, while the context and the fields its
    // platform captured still exist.
    runOn(*worker_, [this] { model_.reset(); });
  }
  void make() {
    ImportExportPlatform platform;
    platform.assetsDir = SOFTPHONE_DEFAULT_ASSETS_DIR;
    platform.settingsXml = [this]() -> rt::Task<std::string> {
      // Counts how often the settings text is built, so a test can show that a refused consent
      // never got that far.
      xmlBuilt_++;
      auto reading = Config::fromMemory();
      Config config = co_await reading;
      co_return config.getXmlText(true);
    };
    // Answers at once with savePath_, so saving needs no second dialog in these tests. An empty
    // optional is a cancelled chooser.
    platform.chooseSavePath = [this](const std::string& proposed,
                                     std::function<void(std::optional<std::string>)> done) {
      proposed_ = proposed;
      done(savePath_);
    };
    platform.save = [](std::string path) { return exportSettings(std::move(path)); };
    platform.readClipboard = [this]() -> rt::Task<std::optional<std::string>> {
      // Thrown inside a coroutine, so the model meets it when it awaits the read, as with a
      // clipboard whose owner is gone.
      if (clipboardFails_) throw std::runtime_error("no owner");
      co_return clipboard_;
    };
    platform.writeClipboard = [this](const std::string& text) { copied_ = text; };
    platform.importText = [](std::string text) { return importConfigXml(std::move(text)); };
    // Three results: no value for a cancelled choice, otherwise true or false for how the import
    // went.
    platform.importChosenFile = [this]() -> rt::Task<std::optional<bool>> {
      if (!chosenFile_) co_return std::nullopt;
      auto importing = importConfigFromFile(*chosenFile_);
      co_return co_await importing;
    };
    runOn(*worker_, [this, platform] { model_ = std::make_unique<ImportExportModel>(context_, platform); });
  }
  // Starts an action and lets the worker run until it waits for a dialog.
  void start(rt::Task<void> (ImportExportModel::*action)()) {
    // The task is kept in running_ because it is suspended while a dialog is open; as a temporary
    // it would be destroyed there. Starting another action replaces it, so the earlier one should
    // be finished by then.
    runOn(*worker_, [this, action] { running_ = ((*model_).*action)(); });
    settle();
  }
  void settle() {
    // Each empty task waits its turn behind the work already queued, so twenty rounds let a chain
    // of short continuations run out. It does not wait for work on other threads; waitUntil is for
    // that.
    for (int i = 0; i < 20; i++) runOn(*worker_, [] {});
  }
  // Answered dialogs stay in the recorded list, so this counts those shown since the list was last
  // cleared, not those still open.
  std::size_t dialogs() {
    return runOn(*worker_, [this] { return context_.dialogs.size(); });
  }
  bool waitForDialogs(std::size_t count) {
    return waitUntil([&] { return dialogs() >= count; });
  }
  // Gives a reference into the worker's list, so use it inside runOn. An index that is not there
  // throws instead of reading past the end.
  DialogRequest& dialog(std::size_t i) { return context_.dialogs.at(i); }
  // Types into the dialog's field and presses a button, as the frame does:
  // the dialog closes only when it agrees.
  bool press(std::size_t i, std::optional<int> button, const std::string& typed = "") {
    return runOn(*worker_, [&] {
      DialogRequest& d = dialog(i);
      if (d.field) d.field->text = typed;
      // A refusal returns before the answer is touched, so the same dialog can be pressed again
      // with another text. Without a button, as for Escape, the dialog is not asked.
      if (button && d.closesOn && !d.closesOn(*button)) return false;
      // Moved out before the call: the answer may show a further dialog and so change the list
      // that holds `d`. It also means that a dialog is answered once.
      auto answer = std::move(d.onAnswer);
      if (answer) answer(button);
      return true;
    });
  }
  // Accepts the dialog at index 0 with button 1, so a test that has already shown dialogs must
  // clear the list first.
  void consent() {
    ASSERT_TRUE(waitForDialogs(1));
    ASSERT_TRUE(press(0, 1, "ok"));
    settle();
  }
  // Lets shown toasts go, so the same text may come again.
  void toastsGone() {
    // The clock is virtual, so five seconds pass at once; settle then lets the worker act on them.
    time_.clock->advance(std::chrono::seconds(5));
    settle();
  }
  // Relies on the identity put by SetUp. The cast throws if something other than an Identity was
  // stored under that key.
  Identity stored() { return std::any_cast<Identity>(*store_->get("identity")); }
  std::vector<std::string> toasts() {
    return runOn(*worker_, [this] { return context_.toasts; });
  }

  // First member, so the virtual clock is in place before the worker and the model exist and goes
  // after them.
  VirtualClockScope time_;
  TempHome home_;
  TempDir dir_;
  std::shared_ptr<MemoryConfigStore> store_ = std::make_shared<MemoryConfigStore>();
  ScopedWorker worker_{"main"};
  RecordingContext context_;
  std::unique_ptr<ImportExportModel> model_;
  // The action started last, possibly still waiting for its dialog.
  std::optional<rt::Task<void>> running_;
  int xmlBuilt_ = 0;
  std::string proposed_;
  // Empty means that the user cancels the save dialog.
  std::optional<std::string> savePath_;
  // Empty means a clipboard without text; a read that fails is set by the flag below.
  std::optional<std::string> clipboard_;
  bool clipboardFails_ = false;
  std::string copied_;
  // Empty means that the user cancels the file chooser.
  std::optional<std::string> chosenFile_;
};

TEST(BackupConsent, OnlyOkInAnyCase) {
  struct Case {
    std::string text;
    bool accepts;
  };
  // Case is ignored but nothing is trimmed, so " ok" and "ok " fail. The last entry begins with
  // the digit zero.
  for (const Case& c : std::vector<Case>{{"ok", true}, {"OK", true}, {"Ok", true}, {"oK", true}, {" ok", false},
                                         {"ok ", false}, {"okay", false}, {"", false}, {"o", false}, {"0k", false}}) {
    EXPECT_EQ(ImportExportModel::isConsent(c.text), c.accepts) << "'" << c.text << "'";
  }
}

TEST(BackupConsent, NotesPerLanguageElseEnglish) {
  const std::string assets = SOFTPHONE_DEFAULT_ASSETS_DIR;
  for (const char* language : {"en", "de", "el"}) {
    EXPECT_EQ(fs::path(ImportExportModel::consentAsset(assets, language)).filename(),
              std::string("dsgvo_export_") + language + ".html");
    EXPECT_TRUE(fs::is_regular_file(ImportExportModel::consentAsset(assets, language)));
  }
  // An unknown language never becomes part of the path. Pasted in unchecked, the last entry would
  // give "dsgvo_export_../html/dsgvo_export_de.html", whose file name is the German one; the
  // result has to be the English one.
  for (const char* other : {"fr", "", "../html/dsgvo_export_de"}) {
    EXPECT_EQ(fs::path(ImportExportModel::consentAsset(assets, other)).filename(), "dsgvo_export_en.html") << other;
  }
}

TEST_F(BackupModel, TheConsentDialogStaysUntilOkAndEscapeExportsNothing) {
  start(&ImportExportModel::showXml);
  ASSERT_TRUE(waitForDialogs(1));
  runOn(*worker_, [this] {
    const DialogRequest& d = dialog(0);
    EXPECT_EQ(d.title, S::current().exportXml());
    EXPECT_EQ(d.text, S::current().acceptWithOkText());
    EXPECT_TRUE(d.textIsWarning);
    EXPECT_NE(d.html.find("Legal notes on exporting"), std::string::npos);
    ASSERT_TRUE(d.field);
    EXPECT_EQ(d.field->width, 50);
    // The number is an index into the buttons checked below: 0 is cancel, 1 is accept.
    EXPECT_EQ(d.field->submitButton, 1) << "Enter accepts";
    EXPECT_EQ(d.buttons, (std::vector<std::string>{S::current().cancelLabel(), S::current().acceptLabel()}));
  });
  for (const char* wrong : {" ok", "okay", ""}) EXPECT_FALSE(press(0, 1, wrong)) << wrong;
  // No button is passed, so the dialog closes without being asked about its text.
  EXPECT_TRUE(press(0, std::nullopt)) << "Escape or a click beside it";
  settle();
  // Still the one consent dialog, and no settings text built: cancelling ended the action before
  // it read anything secret.
  EXPECT_EQ(dialogs(), 1u);
  EXPECT_EQ(xmlBuilt_, 0);
}

TEST_F(BackupModel, ShowMasksThePasswordAndCopyKeepsIt) {
  start(&ImportExportModel::showXml);
  consent();
  // Index 0 was the consent, so the settings text is dialog 1. Both stay in the list.
  ASSERT_TRUE(waitForDialogs(2));
  std::string shown = runOn(*worker_, [this] {
    const DialogRequest& d = dialog(1);
    EXPECT_EQ(d.title, S::current().switchToSettingsScreen());
    EXPECT_EQ(d.buttons, std::vector<std::string>{S::current().copyLabel()});
    EXPECT_TRUE(d.field->multiLine);
    EXPECT_FALSE(d.field->editable);
    return d.field->text;
  });
  // The name must be there while the password is not, so the text is the real settings with one
  // value masked and not an empty field.
  EXPECT_EQ(shown.find("s3cret-pw"), std::string::npos);
  EXPECT_NE(shown.find("alice"), std::string::npos);
  EXPECT_TRUE(copied_.empty());
  // Copy is the dialog's one button, so its index is 0. The clipboard gets the unmasked text and
  // not what the field shows.
  ASSERT_TRUE(press(1, 0));
  EXPECT_NE(copied_.find("<password>s3cret-pw</password>"), std::string::npos) << copied_;
}

TEST_F(BackupModel, GermanNotesForGermanEnglishForFrench) {
  for (auto [locale, marker] : std::vector<std::pair<std::string, std::string>>{
           {"de_DE", "Rechtliche Hinweise"}, {"fr_FR", "Legal notes"}, {"el_GR", "Νομικές"}}) {
    // Emptied for each language, so that index 0 is the dialog of this pass and not the one
    // before.
    context_.dialogs.clear();
    runOn(*worker_, [locale] { S::load(locale); });
    start(&ImportExportModel::saveXml);
    ASSERT_TRUE(waitForDialogs(1));
    EXPECT_NE(runOn(*worker_, [this] { return dialog(0).html; }).find(marker), std::string::npos) << locale;
    // Closes the dialog and lets the action end before the next pass replaces its task.
    press(0, std::nullopt);
    settle();
  }
}

// The files of the test's folder but `target` itself.
std::set<std::string> othersBeside(const fs::path& target) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(target.parent_path())) {
    // Leaves out the target, so a test can compare the rest with what it put there and notice a
    // temporary file left behind.
    if (entry.path() != target) names.insert(entry.path().filename().string());
  }
  return names;
}

// A file of the user's beside the target, named as a temporary of the
// export might be, stays as it was. (The export wrote its copy to
// "<target>.tmp" and renamed that over the target.)
TEST_F(BackupModel, SaveReplacesAFileOwnerOnlyWithValidXml) {
  const fs::path target = dir_.path() / "mine.xml";
  std::ofstream(target) << "old";
  // Starts readable by others, so the 0600 checked below must come from the export and is not
  // simply the old file's mode.
  fs::permissions(target, fs::perms(0644));
  std::ofstream(target.string() + ".tmp") << "the user's own";
  savePath_ = target.string();
  start(&ImportExportModel::saveXml);
  consent();
  // "old" has three bytes, so a size above ten means that the new content has arrived.
  ASSERT_TRUE(waitUntil([&] { return fs::file_size(target) > 10; }));
  EXPECT_EQ(proposed_, "settings.xml");
  EXPECT_EQ(modeOf(target), 0600u);
  // xmllint with --noout prints nothing for a well-formed file, so the output is exactly "valid"
  // and a newline. A complaint would come before it or, on failure, replace it.
  EXPECT_EQ(commandOutput("xmllint --noout '" + target.string() + "' 2>&1 && echo valid"), "valid\n");
  std::ifstream in(target);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("s3cret-pw"), std::string::npos) << "the saved file can be imported again";
  EXPECT_TRUE(toasts().empty());
  // The user's file is the one neighbour left, so the export removed its own temporary, and the
  // check after this shows it did not borrow the user's.
  EXPECT_EQ(othersBeside(target), std::set<std::string>{"mine.xml.tmp"});
  std::ifstream mine(target.string() + ".tmp");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(mine), std::istreambuf_iterator<char>()), "the user's own");
}

TEST_F(BackupModel, CancelledSaveWritesNothing) {
  // savePath_ was never set, so the chooser answers with no path after the consent.
  start(&ImportExportModel::saveXml);
  consent();
  EXPECT_TRUE(fs::is_empty(dir_.path()));
  EXPECT_TRUE(toasts().empty());
}

// An export is read back through the import before it is done: a file that
// cannot be written, or one that the import would refuse, is told as a
// failure with its reason, and a file that was at the path is kept as it
// was. (Settings stored beyond what the readers take, as stored before each
// store kept that bound, were exported and reported saved, and the import
// of that very file refused it.)
TEST_F(BackupModel, AFailedExportIsToldWithItsReasonAndKeepsWhatWasThere) {
  // 44 names of 50,000 characters make 2,200,000, more than the 2,097,152 bytes in the expected
  // toast even before the surrounding XML is counted.
  const LocalContactMap tooMany = contactsWithNames(44, 50'000);
  const struct {
    const char* name;
    std::string file;        // in the test's folder
    LocalContactMap stored;  // the stored contacts
    std::string toast;       // a part of the toast
  } cases[] = {
      {"a folder that is not there", "missing/settings.xml", {}, std::strerror(ENOENT)},
      {"settings beyond what the import reads", "settings.xml", tooMany, " bytes, more than 2097152"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir_.path() / c.file;
    std::error_code ignored;
    // The first case has no folder and therefore nothing to keep. The error code makes the
    // question answer false instead of throwing.
    if (fs::is_directory(target.parent_path(), ignored)) {
      std::ofstream(target) << "old";
      std::ofstream(target.string() + ".tmp") << "the user's own";
    }
    // Put in every pass, also when empty, so the contacts of one case cannot reach the next.
    store_->put("contacts", toStoredMap(c.stored));
    savePath_ = target.string();
    // Time moves on before the lists are cleared, so an earlier toast cannot hold back a new one,
    // and index 0 is again the consent.
    toastsGone();
    context_.toasts.clear();
    context_.dialogs.clear();
    start(&ImportExportModel::saveXml);
    consent();
    ASSERT_TRUE(waitUntil([&] { return !toasts().empty(); }));
    ASSERT_EQ(toasts().size(), 1u);
    const std::string toast = toasts().front();
    EXPECT_NE(toast.find(c.toast), std::string::npos) << toast;
    // The text of its kind of failure around the reason.
    const std::string shape = c.stored.empty() ? S::current().exportNotWritten(target.string(), "\x01")
                                               : S::current().exportNotReadBack("\x01");
    // The character \x01 marks where the reason goes in the translated text. rfind from position 0
    // tests whether the toast begins with the part before the mark, and ends_with tests the part
    // after it, so whatever stands between is the reason.
    EXPECT_EQ(toast.rfind(shape.substr(0, shape.find('\x01')), 0), 0u) << toast;
    EXPECT_TRUE(toast.ends_with(shape.substr(shape.find('\x01') + 1))) << toast;
    if (fs::is_directory(target.parent_path(), ignored)) {
      std::ifstream in(target);
      // The old content survives both kinds of failure, so the target may be replaced only after
      // the new file has passed its check.
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "old");
      // Nothing of the export's own is left, and the user's file beside stays.
      EXPECT_EQ(othersBeside(target), std::set<std::string>{target.filename().string() + ".tmp"});
      std::ifstream mine(target.string() + ".tmp");
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(mine), std::istreambuf_iterator<char>()), "the user's own");
    }
  }
}

TEST_F(BackupModel, ClipboardImportShowsTheHintAndAFailedRead) {
  start(&ImportExportModel::importFromClipboard);
  ASSERT_TRUE(waitForDialogs(1));
  runOn(*worker_, [this] {
    const DialogRequest& d = dialog(0);
    EXPECT_EQ(d.title, S::current().importXml());
    // The clipboard holds no text here, so the field is empty and the hint shows.
    EXPECT_EQ(d.field->text, "");
    EXPECT_EQ(d.field->hint, S::current().pasteXmlHere());
    EXPECT_TRUE(d.field->multiLine);
    EXPECT_TRUE(d.field->editable);
    EXPECT_EQ(d.buttons,
              (std::vector<std::string>{S::current().buttonCancelLabel(), S::current().buttonAffirmLabel()}));
  });
  // Button 0 cancels, which ends the first action before the second is started.
  press(0, 0);
  clipboardFails_ = true;
  start(&ImportExportModel::importFromClipboard);
  // The list was not cleared, so the second action's dialog is number two, at index 1. A failed
  // read still opens it, with the message in the field instead of pasted text.
  ASSERT_TRUE(waitForDialogs(2));
  EXPECT_EQ(runOn(*worker_, [this] { return dialog(1).field->text; }), "unable to fetch clipboard");
}

TEST_F(BackupModel, ImportsOnlyASettingsDocument) {
  const fs::path secret = dir_.path() / "secret.txt";
  // The text is itself a valid port number: if the entity in the last document were resolved, the
  // import could succeed and the stored port would change to 5099.
  std::ofstream(secret) << "5099";
  // Four ways not to be a settings document: plain text, another root element, a root that is
  // never closed, and a document type with an external entity.
  const std::vector<std::string> refused = {
      "hello",
      "<html/>",
      "<config><identity><port>5070</port></identity>",
      "<?xml version=\"1.0\"?><!DOCTYPE config [<!ENTITY x SYSTEM \"file://" + secret.string() +
          "\">]><config><identity><port>&x;</port></identity></config>",
  };
  // The dialogs stay in the list across the passes, so pass i works on dialog i and waits for i +
  // 1 of them.
  std::size_t i = 0;
  for (const auto& text : refused) {
    // Taken before the import, so that an unchanged length shows a refused text wrote nothing at
    // all, not even a value equal to the old one.
    const std::size_t puts = store_->putLog().size();
    clipboard_ = text;
    start(&ImportExportModel::importFromClipboard);
    ASSERT_TRUE(waitForDialogs(i + 1));
    EXPECT_EQ(runOn(*worker_, [&] { return dialog(i).field->text; }), text);
    ASSERT_TRUE(press(i, 1, text));
    ASSERT_TRUE(waitUntil([&] { return toasts().size() == 1; })) << text;
    EXPECT_EQ(toasts().back(), S::current().importXmlFailed());
    EXPECT_EQ(store_->putLog().size(), puts) << text;
    EXPECT_EQ(stored().port, 5060);
    runOn(*worker_, [this] { context_.toasts.clear(); });
    // The same message is due in the next pass, so this one has to be gone first.
    toastsGone();
    i++;
  }
  // Names only the port. The import merges it into the stored identity: 5060 becomes 5070, while
  // user name and password, absent from the text, stay.
  clipboard_ = "<config><identity><port>5070</port></identity></config>";
  start(&ImportExportModel::importFromClipboard);
  ASSERT_TRUE(waitForDialogs(i + 1));
  ASSERT_TRUE(press(i, 1, *clipboard_));
  ASSERT_TRUE(waitUntil([&] { return stored().port == 5070; }));
  EXPECT_EQ(stored().password, "s3cret-pw");
  EXPECT_EQ(stored().username, "alice");
}

TEST_F(BackupModel, FileImportOfANonSettingsFileToasts) {
  const fs::path file = dir_.path() / "other.xml";
  std::ofstream(file) << "<html><body/></html>";
  chosenFile_ = file.string();
  start(&ImportExportModel::importFromFile);
  ASSERT_TRUE(waitUntil([&] { return !toasts().empty(); }));
  // A file of another kind ends in the same message as a refused clipboard text.
  EXPECT_EQ(toasts(), std::vector<std::string>{S::current().importXmlFailed()});
  // Now the chooser gives no value, which the model must tell from the false of a failed import.
  chosenFile_.reset();
  runOn(*worker_, [this] { context_.toasts.clear(); });
  toastsGone();
  // start() settles the worker before it returns, so a toast for the cancelled choice would have
  // had its chance to appear.
  start(&ImportExportModel::importFromFile);
  EXPECT_TRUE(toasts().empty()) << "a cancelled choice shows nothing";
}

}  // namespace
