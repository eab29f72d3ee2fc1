#pragma once
// The messages screen: the contact search (the contacts page in selection
// mode), the overview of conversations ("messages.*") and one thread
// ("thread.*"), drawn from a MessagesModel.
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/stack.h>

#include <functional>
#include <memory>

#include "ui/contacts/contacts_page_model.h"
#include "ui/messages/messages_model.h"
#include "ui/navigator.h"

class ScreenRegistry;
class ThreadView;

class MessagesView : public Gtk::Box {
 public:
  // Makes the contact search's page for the options.
  using SearchFactory = std::function<std::unique_ptr<Gtk::Widget>(contacts_page::PageOptions)>;

  // The application's page: the main page's address and contact, the
  // worker's contacts, dialogs on the application's navigator.
  MessagesView();
  // The same on another context, options and contact search (tests).
  MessagesView(ViewContext& context, messages::MessagesModel::Options options, SearchFactory search = {});
  ~MessagesView() override;

  messages::MessagesModel& model() { return *model_; }

 private:
  void build();
  void redraw();
  void drawOverview();
  void syncViews();
  int tileWidth() const;

  std::unique_ptr<NavigatorContext> ownContext_;
  ViewContext& context_;
  std::unique_ptr<messages::MessagesModel> model_;
  SearchFactory searchFactory_;
  bool stale_ = false;
  int listWidth_ = 0;
  Gtk::Stack stack_;
  Gtk::Box searchPage_{Gtk::ORIENTATION_VERTICAL};
  std::unique_ptr<Gtk::Widget> search_;
  Gtk::Box overview_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Box overviewHeader_;
  Gtk::Label overviewTitle_;
  Gtk::Button add_;
  Gtk::ScrolledWindow tilesScroll_;
  Gtk::Box tiles_{Gtk::ORIENTATION_VERTICAL, 10};
  Gtk::Box threadPage_{Gtk::ORIENTATION_VERTICAL};
  std::unique_ptr<ThreadView> thread_;
};

void registerMessagesScreen(ScreenRegistry& registry);
