/*
 * Supplies the backup page's two button rows and the desktop implementation of the operations its
 * model works with. A click starts one of the model's tasks, and the model was given a platform of
 * callable hooks for settings text, files and the clipboard. The view keeps no state of its own
 * beyond the context and the model, and it has no redraw.
 */
#include "views/backup/import_export_view.h"

#include <gtkmm/clipboard.h>
#include <gtkmm/image.h>

#include "config/config.h"
#include "helper/file_helper.h"
#include "l10n/s.h"
#include "provisioning/settings_merge.h"
#include "ui/dial_screen/clipboard_access.h"
#include "views/dial_screen/dialpad_view.h"
#include "views/widget_names.h"

namespace {

// Reads the configuration held in memory at the time of the call, so the text reflects the current
// settings rather than those from when the page was opened.
rt::Task<std::string> currentSettingsXml() {
  auto reading = Config::fromMemory();
  Config config = co_await reading;
  co_return config.getXmlText(true);
}

// Prefers the clipboard access that is currently installed and creates the GTK one only if there
// is none. The shared pointer lives in the coroutine's frame, which keeps the access alive until
// the read has finished.
rt::Task<std::optional<std::string>> readClipboardText() {
  std::shared_ptr<ClipboardAccess> clipboard = ClipboardAccess::current();
  if (!clipboard) clipboard = makeGtkClipboardAccess();
  auto reading = clipboard->readText();
  co_return co_await reading;
}

// One line of the page: a label and its icon buttons at the end.
struct IconButton {
  // Plain pointers that are not copied, so they must outlive the row's construction; the callers
  // pass string literals.
  const char* name;
  const char* icon;
  std::string text;  // tooltip and name for screen readers
};

// Builds a managed row that its container will own. Buttons and actions are paired by index: the
// action at 0 belongs to the button at 0. There must be at least as many actions as buttons, since
// the access is not range checked.
Gtk::Box* line(const std::string& text, std::vector<IconButton> buttons, std::vector<std::function<void()>> actions) {
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  auto* label = Gtk::manage(new Gtk::Label(text));
  label->set_xalign(0);
  row->pack_start(*label, Gtk::PACK_EXPAND_WIDGET);
  for (std::size_t i = 0; i < buttons.size(); i++) {
    auto* button = Gtk::manage(new Gtk::Button());
    button->set_image_from_icon_name(buttons[i].icon, Gtk::ICON_SIZE_BUTTON);
    button->set_relief(Gtk::RELIEF_NONE);
    nameWidget(*button, buttons[i].name);
    setIconButtonText(*button, buttons[i].text);
    // The signal keeps its own copy of the action, so the vector may end with this call.
    button->signal_clicked().connect(actions[i]);
    row->pack_start(*button, Gtk::PACK_SHRINK);
  }
  return row;
}

}  // namespace

ImportExportPlatform ImportExportPlatform::desktop() {
  ImportExportPlatform platform;
  platform.assetsDir = SOFTPHONE_DEFAULT_ASSETS_DIR;
  platform.settingsXml = [] { return currentSettingsXml(); };
  // The chosen path arrives through the callback as an optional, not as a return value, so the
  // caller continues inside done.
  platform.chooseSavePath = [](const std::string& proposed, std::function<void(std::optional<std::string>)> done) {
    selectSavePath(proposed, std::move(done));
  };
  platform.save = [](std::string path) { return exportSettings(std::move(path)); };
  platform.readClipboard = [] { return readClipboardText(); };
  platform.writeClipboard = [](const std::string& text) {
    auto clipboard = Gtk::Clipboard::get();
    clipboard->set_text(text);
    // Asks for the text to be kept by a clipboard manager, so it can outlast the application.
    clipboard->store();
  };
  platform.importText = [](std::string text) { return importConfigXml(std::move(text)); };
  platform.importChosenFile = [] { return importConfigFromChosenFileOrCancel(); };
  return platform;
}

ImportExportView::ImportExportView(ImportExportPlatform platform)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 12), model_(context_, std::move(platform)) {
  const S& texts = context_.texts();
  nameWidget(*this, "backup.page");
  set_margin_start(16);
  set_margin_end(16);
  set_margin_top(8);
  nameWidget(title_, "backup.title");
  title_.set_text(texts.importExport());
  title_.set_xalign(0);
  title_.get_style_context()->add_class("title");
  pack_start(title_, Gtk::PACK_SHRINK);
  // The order of the lambdas matters: the first belongs to show, the second to save. The click
  // handlers start the task and return without awaiting it.
  pack_start(*line(texts.exportXml(), {{"backup.show", "view-reveal-symbolic", texts.actionShowXml()},
                    {"backup.save", "document-save-symbolic", texts.actionSaveXml()}},
                   {[this] { rt::Task<void> shown = model_.showXml(); },
                    [this] { rt::Task<void> saved = model_.saveXml(); }}),
             Gtk::PACK_SHRINK);
  pack_start(*line(texts.importXml(),
                   {{"backup.paste", "edit-paste-symbolic", texts.actionPasteXml()},
                    {"backup.open", "document-open-symbolic", texts.actionOpenXmlFile()}},
                   {[this] { rt::Task<void> pasted = model_.importFromClipboard(); },
                    [this] { rt::Task<void> opened = model_.importFromFile(); }}),
             Gtk::PACK_SHRINK);
}

// Clears the mounted state while model_ still exists, since members are destroyed after this body.
ImportExportView::~ImportExportView() { context_.setMounted(false); }
