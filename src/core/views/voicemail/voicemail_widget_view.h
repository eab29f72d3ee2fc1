#pragma once
// The voicemail page: one card list per tab (all boxes, then each box) with
// the message's delete or stop button and its download, play or pause
// button; the own box's switch behind the title.
#include <gtkmm/box.h>
#include <gtkmm/button.h>

#include <memory>
#include <vector>

#include "ui/navigator.h"
#include "ui/voicemail/voicemail_widget_state.h"
#include "views/elements/card_list_view.h"

class VoicemailWidgetView : public Gtk::Box {
 public:
  using GoToContactPage = std::function<void(contacts::ContactPtr contact, const std::string& number, bool create)>;

  // Toasts and dialogs go to the application's navigator; the box to show
  // first is the main page's voicemail tab.
  VoicemailWidgetView();
  // The same on another context (tests).
  VoicemailWidgetView(ViewContext& context, std::string preselectedCallNumber, GoToContactPage goToContactPage);
  ~VoicemailWidgetView() override;

  voicemail::VoicemailWidgetViewState& model() { return model_; }

 private:
  void build();
  void buildTabs();
  void redraw();
  void updateOwnBox();
  CardActions actions();
  std::unique_ptr<Gtk::Widget> firstAction(const CardEntry& entry, int index);
  std::unique_ptr<Gtk::Widget> secondAction(const CardEntry& entry, int index);

  std::unique_ptr<NavigatorContext> ownContext_;
  ViewContext& context_;
  voicemail::VoicemailWidgetViewState model_;
  GoToContactPage goToContactPage_;
  std::vector<std::unique_ptr<CardviewList>> lists_;
  std::vector<CardListView*> pages_;  // held by the tab page
  Gtk::Widget* tabPage_ = nullptr;
  elements::TabController* builtFor_ = nullptr;
  std::vector<std::string> builtTitles_;
  Gtk::Button* ownBox_ = nullptr;  // the title tail's, held by the tab page
  sigc::connection afterFrame_;
  bool stale_ = false;
  bool drawn_ = false;
};
