#pragma once
// The contacts page: the list ("contacts.list") with its title bar
// ("contacts.back", "contacts.refresh") and bottom bar ("contacts.filter",
// "contacts.add") in one tab, the contact's details in the other.
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/stack.h>

#include <memory>

#include "ui/contacts/contacts_page_model.h"
#include "ui/navigator.h"
#include "views/contacts/contact_grid.h"

class ScreenRegistry;
class ContactDetailsView;

class ContactsView : public Gtk::Box {
 public:
  ContactsView(std::shared_ptr<contacts_page::PageContacts> contacts,
               std::shared_ptr<contacts_page::PagePresence> presence, contacts_page::PageOptions options);
  ~ContactsView() override;

  contacts_page::ContactsPageModel& model() { return *model_; }
  ContactGrid& grid() { return *grid_; }

 private:
  void scheduleList();
  void redrawList();
  void redrawTab();
  void redrawDetails();

  NavigatorContext context_{navigatorKey()};
  std::unique_ptr<contacts_page::ContactsPageModel> model_;
  Gtk::Stack tabs_;
  Gtk::Box listPage_{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::Box titleBar_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Button back_;
  Gtk::Label title_;
  Gtk::Button refresh_;
  std::unique_ptr<ContactGrid> grid_;
  Gtk::Box bottomBar_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Entry filter_;
  Gtk::Button add_;
  Gtk::Box detailsPage_{Gtk::ORIENTATION_VERTICAL, 0};
  std::unique_ptr<ContactDetailsView> details_;
  sigc::connection pendingList_;
  bool syncingField_ = false;
};

// The contacts screen of the main window.
void registerContactsScreen(ScreenRegistry& registry);

// The dial screen's contacts tab: its own page (own remembered tab and
// details), dialling through `dial`, contacts always editable, no message
// threads and nothing taken over from the main page.
std::unique_ptr<Gtk::Widget> makeDialTabContacts(contacts_page::DialAction dial);
