#pragma once
// One conversation ("thread.*"): the header with back, avatar, name, the
// peer's typing and delete; the bubbles with day lines, newest at the
// bottom; the input that sends on the send button or on Enter's release
// without Ctrl. A bubble shows the first 1,000 characters of a longer text,
// ended in "…", and a "Show more" ("thread.more_<i>") under it that shows
// 1,000 more each time: laying text out costs time with its length.
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/textview.h>
#include <sigc++/connection.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ui/messages/thread_model.h"
#include "ui/view_context.h"
#include "views/elements/contacts_avatar_view.h"
#include "views/top_bar/press_button.h"

// The bubbles' and the tiles' styles, once per process.
void installMessagesCss();

class ThreadView : public Gtk::Box {
 public:
  ThreadView(ViewContext& context, std::shared_ptr<messages::ThreadModel> model);
  ~ThreadView() override;

  messages::ThreadModel& model() { return *model_; }
  const messages::BubbleRule& bubbles() const { return bubbles_; }

 private:
  void redrawHeader();
  void redrawItems();
  Gtk::Widget* makeBubble(const MessageData& message, int index);
  void send();
  void confirmDelete();
  void selectionChanged();

  ViewContext& context_;
  std::shared_ptr<messages::ThreadModel> model_;
  messages::BubbleRule bubbles_;
  bool stale_ = false;
  bool selfEdit_ = false;
  bool toBottom_ = false;
  int listWidth_ = 0;
  sigc::connection widthRedraw_;  // the redraw queued after a change of width
  std::map<std::string, std::size_t> shownChars_;  // per message whose text is long: how much shows
  // The list is rebuilt on every change and width: not under a held "Show more".
  topbar::RebuildAfterPress afterPress_{[this] { redrawItems(); }};
  Gtk::Box header_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Button back_;
  elements::ContactsAvatar avatar_;
  Gtk::Label title_;
  Gtk::Label typing_;
  Gtk::Button delete_;
  Gtk::ScrolledWindow listScroll_;
  Gtk::Box list_{Gtk::ORIENTATION_VERTICAL, 0};
  std::vector<Gtk::Label*> texts_;
  Gtk::Box inputRow_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::ScrolledWindow inputScroll_;
  Gtk::TextView input_;
  Gtk::Button send_;
};
