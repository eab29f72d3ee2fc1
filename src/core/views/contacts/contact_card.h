#pragma once
// A contact card of the contacts page: avatar, name, subscription bell and
// star ("contacts.card_<id>", "bell_<id>", "star_<id>") and the number row
// ("contacts.number_<id>") with the busy-lamp state; a ringing number shows
// the green bell ("<row>.bell") on the grid's shared animation.
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/label.h>

#include <memory>

#include "ui/contacts/contacts_page_model.h"
#include "ui/contacts/phone_number_model.h"
#include "views/elements/activatable_box.h"

class NumberRowView : public Gtk::Button {
 public:
  NumberRowView(std::unique_ptr<contacts_page::PhoneNumberModel> model, const std::string& name);
  ~NumberRowView() override;
  contacts_page::PhoneNumberModel& model() { return *model_; }

 private:
  void redraw();
  void swing();

  std::unique_ptr<contacts_page::PhoneNumberModel> model_;
  std::shared_ptr<contacts_page::BellAnimation> bell_;
  Gtk::Box box_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Box texts_{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::Label title_;
  Gtk::Label text_;
  std::unique_ptr<Gtk::Widget> icon_;
};

class ContactCard : public elements::ActivatableBox {
 public:
  ContactCard(contacts_page::ContactsPageModel& page, contacts::ContactPtr contact);

 private:
  bool onCardButton(GdkEvent* event);

  contacts_page::ContactsPageModel& page_;
  contacts::ContactPtr contact_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL, 4};
  Gtk::Box titleRow_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Label name_;
  Gtk::Button bell_;
  Gtk::Button star_;
  std::unique_ptr<Gtk::Widget> avatar_;
  std::unique_ptr<NumberRowView> number_;
};

// "contacts.section_<key>": arrow, bold title between two lines; a click folds.
std::unique_ptr<Gtk::Widget> makeSectionHeader(contacts_page::ContactsPageModel& page,
                                               const contacts_page::ContactSection& section);
