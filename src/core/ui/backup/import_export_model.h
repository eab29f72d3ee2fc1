#pragma once
// The backup page (ImportExportSettings): the settings XML shown, copied,
// saved and imported, the export only after the user typed "ok" under our
// notes on personal data. Logger "ImportExportPui".
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "provisioning/settings_export.h"
#include "runtime/task.h"
#include "ui/view_context.h"

// What the page uses of the desktop; the views give the real one, tests
// their own.
struct ImportExportPlatform {
  std::string assetsDir;
  // The stored configuration as settings XML, with its passwords.
  std::function<rt::Task<std::string>()> settingsXml;
  // The save-file dialog proposing a name; none when cancelled.
  std::function<void(const std::string& proposed, std::function<void(std::optional<std::string>)>)> chooseSavePath;
  // Writes the settings XML to the path and reads it back as the import
  // does; how that ended.
  std::function<rt::Task<SettingsExport>(std::string path)> save;
  // The clipboard's text (none: empty); throws when it cannot be read.
  std::function<rt::Task<std::optional<std::string>>()> readClipboard;
  std::function<void(const std::string&)> writeClipboard;
  std::function<rt::Task<bool>(std::string text)> importText;
  // Lets the user choose an "xml" file and imports it; none when cancelled.
  std::function<rt::Task<std::optional<bool>>()> importChosenFile;

  // The desktop's (defined with the views).
  static ImportExportPlatform desktop();
};

class ImportExportModel {
 public:
  static constexpr const char* kProposedName = "settings.xml";

  ImportExportModel(ViewContext& context, ImportExportPlatform platform);
  ~ImportExportModel();

  // "ok" in any case, nothing around it.
  static bool isConsent(const std::string& text);
  // The notes for a language code, else the English ones.
  static std::string consentAsset(const std::string& assetsDir, const std::string& language);
  // The settings XML as shown: secrets replaced like in the log. The text
  // itself when it is not XML.
  static std::string maskedXml(const std::string& xml);

  // The toast of a failed export, with its reason.
  static std::string exportFailureText(const S& texts, const std::string& path, const SettingsExport& failed);

  // Each asks for consent first.
  rt::Task<void> showXml();
  rt::Task<void> saveXml();
  rt::Task<void> importFromClipboard();
  rt::Task<void> importFromFile();
  // The consent dialog; true once accepted.
  rt::Task<bool> askConsent();

 private:
  rt::Task<void> importText(std::string text);
  bool shown() const;

  ViewContext& context_;
  ImportExportPlatform platform_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
