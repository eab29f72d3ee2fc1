#pragma once
// The backup page: export (show, save) and import (clipboard, file) of the
// settings XML. Names "backup.<title|show|save|paste|open>".
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include "ui/backup/import_export_model.h"
#include "ui/navigator.h"

class ImportExportView : public Gtk::Box {
 public:
  explicit ImportExportView(ImportExportPlatform platform = ImportExportPlatform::desktop());
  ~ImportExportView() override;
  ImportExportModel& model() { return model_; }

 private:
  NavigatorContext context_{navigatorKey()};
  ImportExportModel model_;
  Gtk::Label title_;
};
