#pragma once
// The first-run setup page: app bar without back button, error box, the
// two credential fields, Import XML and the check button. Draws a
// SetupPageModel of its own; it closes by popping its route. The system's
// back actions (Escape, Alt+Left, the mouse's back button) are ignored.
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>

#include "ui/navigator.h"
#include "ui/setup/setup_page_model.h"

class SetupPageView : public Gtk::Box {
 public:
  explicit SetupPageView(SetupPagePlatform platform = SetupPagePlatform::desktop());
  ~SetupPageView() override;

  SetupPageModel& model() { return model_; }

 private:
  void redraw();
  void fillFields();
  void passwordSelection();

  NavigatorContext context_{navigatorKey()};
  SetupPageModel model_;
  Gtk::Label title_;
  Gtk::Box errorBox_{Gtk::ORIENTATION_VERTICAL, 4};
  Gtk::Label errorText_;
  Gtk::Button saveLogs_;
  Gtk::Label usernameLabel_;
  Gtk::Entry username_;
  Gtk::Box passwordRow_{Gtk::ORIENTATION_HORIZONTAL, 4};
  Gtk::Label passwordLabel_;
  Gtk::Entry password_;
  Gtk::Button reveal_;
  Gtk::Box bottom_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Button importXml_;
  Gtk::Button submit_;
  bool filling_ = false;
  bool stale_ = false;
  bool drawn_ = false;
  // Once shown, the first empty field takes the focus.
  void focusFirstEmptyField();
  bool focusGiven_ = false;
  sigc::connection firstFocus_;
};
