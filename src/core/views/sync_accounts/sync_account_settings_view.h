#pragma once
// The directory accounts page: a top bar with "add", one tile per account
// (LDAP accounts left out), and the login dialogs (the frame's dialogs, in
// the view's context). Tiles are kept by account and updated in place, so
// typing in a field keeps it.
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/comboboxtext.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/scrolledwindow.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "ui/navigator.h"
#include "ui/sync_accounts/sync_account_settings_state.h"

class SyncAccountSettingsView : public Gtk::Overlay {
 public:
  SyncAccountSettingsView();
  // The same on another context (tests).
  explicit SyncAccountSettingsView(ViewContext& context);
  ~SyncAccountSettingsView() override;

  sync_accounts::SyncAccountSettingsState& model() { return model_; }

 private:
  struct Tile {
    std::unique_ptr<Gtk::Box> card;
    Gtk::Label* title = nullptr;
    Gtk::Label* status = nullptr;
    Gtk::Box* content = nullptr;
    // Follow the account without making the fields anew, so a field being
    // typed in keeps its focus.
    Gtk::ComboBoxText* type = nullptr;
    Gtk::Button* connect = nullptr;
    Gtk::Button* authenticate = nullptr;
    std::string signature;
  };
  void build();
  void redraw();
  void updateTile(const std::string& uuid, Tile& tile);
  std::unique_ptr<Gtk::Box> makeCard(const std::string& uuid, Tile& tile);
  void fillContent(const std::string& uuid, Tile& tile);
  std::string signatureOf(const ContactsAccount& account) const;
  void updateDialogs();
  void takeFocus();

  std::unique_ptr<NavigatorContext> ownContext_;
  ViewContext& context_;
  sync_accounts::SyncAccountSettingsState model_;
  Gtk::Box page_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Box topBar_{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::Label heading_;
  Gtk::Button add_;
  Gtk::ScrolledWindow scroll_;
  Gtk::Box list_{Gtk::ORIENTATION_VERTICAL};
  std::map<std::string, Tile> tiles_;
  std::map<std::string, Gtk::Entry*> nameFields_;
  // The login dialogs are the frame's (they hold the keyboard as every
  // dialog does); each closer takes its dialog away when the model ends it.
  std::shared_ptr<std::function<void()>> deviceDialog_;
  std::string deviceDialogFor_;
  std::shared_ptr<std::function<void()>> outlookDialog_;
  // Answers that come after the page has gone are dropped.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool updating_ = false;
};
