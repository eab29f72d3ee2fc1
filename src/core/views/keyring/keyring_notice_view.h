#pragma once
// The strip above every page that tells about the secret service
// (KeyringNoticeModel): hidden while it answers, the text and, once it
// failed, "Try again" ("keyring.notice", "keyring.text", "keyring.retry").
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include "ui/keyring/keyring_notice_model.h"

class KeyringNoticeView : public Gtk::Box {
 public:
  KeyringNoticeView();
  ~KeyringNoticeView() override;

  KeyringNoticeModel& model() { return model_; }

 private:
  void redraw();

  KeyringNoticeModel model_;
  Gtk::Label text_;
  Gtk::Button retry_;
};
