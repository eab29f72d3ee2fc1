#pragma once
// The SIP account form (screen regSettings): the account's switch, the
// identity's editable parts and, last, the registration circle with its
// state. Draws a RegistrarConfigModel of its own. Names "registrar.<field>".
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/comboboxtext.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/switch.h>

#include <array>
#include <memory>

#include "ui/navigator.h"
#include "ui/registrar/registrar_config_model.h"
#include "views/elements/account_register_circle_view.h"

class RegistrarConfigView : public Gtk::ScrolledWindow {
 public:
  explicit RegistrarConfigView(RegistrarPlatform platform = RegistrarPlatform::desktop());
  ~RegistrarConfigView() override;

  RegistrarConfigModel& model() { return model_; }

 private:
  Gtk::Box& switchLine(const std::string& label, Gtk::Switch& control, const std::string& name);
  void redraw();
  void fillFields();
  void guardPassword();
  Gtk::Entry& entry(TxtField field) { return entries_[static_cast<std::size_t>(field)]; }
  Gtk::Label& label(TxtField field) { return labels_[static_cast<std::size_t>(field)]; }

  // First, so it outlives the fields: destroying a focused field runs its
  // focus-out handler, which takes a weak reference to this.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  NavigatorContext context_{navigatorKey()};
  RegistrarConfigModel model_;
  Gtk::Box list_{Gtk::ORIENTATION_VERTICAL, 8};
  Gtk::Label title_;
  Gtk::Switch active_;
  Gtk::Switch secure_;
  Gtk::Box certificateLine_{Gtk::ORIENTATION_HORIZONTAL, 4};
  Gtk::Button certificate_;
  Gtk::Button certificateDelete_;
  std::array<Gtk::Entry, 6> entries_;
  // Each field's name above it, which a filled field no longer shows.
  std::array<Gtk::Label, 6> labels_;
  Gtk::Box passwordRow_{Gtk::ORIENTATION_HORIZONTAL, 4};
  Gtk::Button reveal_;
  Gtk::ComboBoxText useIp6_;
  Gtk::Switch useIce_;
  Gtk::Switch useTurn_;
  Gtk::Box circleLine_{Gtk::ORIENTATION_HORIZONTAL, 0};
  std::unique_ptr<AccountRegisterCircle> circle_;
  bool filling_ = false;
  bool stale_ = false;
  bool drawn_ = false;
};
