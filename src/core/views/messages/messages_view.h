#pragma once
// The messages screen: the overview of conversations ("messages.*") and one
// thread ("thread.*") with its input, drawn from a MessagesModel.
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/stack.h>
#include <gtkmm/textview.h>

#include <memory>

#include "ui/messages/messages_model.h"
#include "ui/navigator.h"

class ScreenRegistry;

class MessagesView : public Gtk::Box {
 public:
  // Dialogs go to the application's navigator.
  MessagesView();
  // The same on another context and model sender (tests).
  MessagesView(ViewContext& context, messages::MessagesModel::Send send);
  ~MessagesView() override;

  messages::MessagesModel& model() { return model_; }

 private:
  void build();
  void redraw();
  void drawOverview();
  void drawThread();
  void send();
  void confirmDelete();

  std::unique_ptr<NavigatorContext> ownContext_;
  ViewContext& context_;
  messages::MessagesModel model_;
  bool stale_ = false;
  Gtk::Stack stack_;
  Gtk::Box overview_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Box overviewHeader_;
  Gtk::Label overviewTitle_;
  Gtk::Button add_{"+"};
  Gtk::ScrolledWindow tilesScroll_;
  Gtk::Box tiles_{Gtk::ORIENTATION_VERTICAL, 10};
  Gtk::Box thread_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Box threadHeader_;
  Gtk::Button back_{"←"};
  Gtk::Label title_;
  Gtk::Label typing_;
  Gtk::Button delete_{"🗑"};
  Gtk::ScrolledWindow listScroll_;
  Gtk::Box list_{Gtk::ORIENTATION_VERTICAL, 4};
  Gtk::Box inputRow_;
  Gtk::ScrolledWindow inputScroll_;
  Gtk::TextView input_;
  Gtk::Button send_{"➤"};
};

void registerMessagesScreen(ScreenRegistry& registry);
