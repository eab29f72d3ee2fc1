#pragma once
// The contact details page: the read view and the editor of a local record
// ("details.<field or button>": name, number, type, videofeed, doorAction,
// doorLightAction, done, edit, star, delete, back, ...). Rebuilt when its
// shape changes (editing, type, suffix rows); typing only updates states.
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/comboboxtext.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include <array>
#include <memory>
#include <string>

#include "ui/contacts/contact_details_model.h"

class ContactDetailsView : public Gtk::Box {
 public:
  explicit ContactDetailsView(std::shared_ptr<contacts_page::ContactDetailsModel> model);
  ~ContactDetailsView() override;
  contacts_page::ContactDetailsModel& model() { return *model_; }

 private:
  std::string shapeKey() const;
  void redraw();
  void rebuild();
  void updateStates();
  Gtk::Widget& titleBar();
  void buildRead(Gtk::Box& into);
  void buildEdit(Gtk::Box& into);
  void buildCommonLines(Gtk::Box& into, bool withButtons);
  // The field with its caption above it in `into`; with `line`, the field
  // fills that line (which the caller places) beside what else it holds.
  Gtk::Entry& field(Gtk::Box& into, contacts_page::TxtField which, const std::string& name, const std::string& label,
                    Gtk::Box* line = nullptr);

  std::shared_ptr<contacts_page::ContactDetailsModel> model_;
  std::string shape_;
  std::unique_ptr<Gtk::Box> content_;
  Gtk::Button* done_ = nullptr;
  Gtk::ComboBoxText* type_ = nullptr;
  std::array<Gtk::Label*, 2> actionErrors_{};
  bool focusName_ = true;
  bool building_ = false;
  sigc::connection pendingRebuild_;
};
