#pragma once
// The call log screen (and the dial screen's middle tab): the combo-box tab
// page of the three tabs, the tab's delete button as the title's tail, and
// one card list per tab.
#include <gtkmm/box.h>
#include <gtkmm/button.h>

#include <array>
#include <functional>
#include <memory>

#include "ui/call_log/call_log_view_state.h"
#include "ui/navigator.h"
#include "views/elements/card_list_view.h"

class CallLogView : public Gtk::Box {
 public:
  using GoToContactPage = std::function<void(contacts::ContactPtr contact, const std::string& number, bool create)>;

  // Toasts and dialogs go to the application's navigator.
  explicit CallLogView(GoToContactPage goToContactPage = nullptr);
  // The same on another context (tests).
  CallLogView(ViewContext& context, GoToContactPage goToContactPage);
  ~CallLogView() override;

  CallLogViewState& model() { return model_; }
  CardListView& page(TabCategory category) { return *pages_[static_cast<int>(category)]; }

 private:
  void build(GoToContactPage goToContactPage);
  void redraw();
  std::vector<Gtk::Widget*> titleTail(int index);

  std::unique_ptr<NavigatorContext> ownContext_;
  ViewContext& context_;
  CallLogViewState model_;
  std::array<std::unique_ptr<CardviewList>, 3> lists_;
  std::array<CardListView*, 3> pages_{};  // held by the tab page
  Gtk::Widget* tabPage_ = nullptr;
  Gtk::Button* deleteCategory_ = nullptr;  // the current tail's, held by the tab page
  bool stale_ = false;
  bool drawn_ = false;
};
