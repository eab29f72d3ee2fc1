#pragma once
// The call log screen (and the dial screen's middle tab): a drop-down of
// the three tabs with the tab's delete button, and one card list per tab.
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/comboboxtext.h>
#include <gtkmm/stack.h>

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

  std::unique_ptr<NavigatorContext> ownContext_;
  ViewContext& context_;
  CallLogViewState model_;
  std::array<std::unique_ptr<CardviewList>, 3> lists_;
  std::array<std::unique_ptr<CardListView>, 3> pages_;
  Gtk::Box header_{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::ComboBoxText category_;
  Gtk::Button deleteCategory_;
  Gtk::Stack stack_;
  bool stale_ = false;
  bool drawn_ = false;
  bool syncing_ = false;
};
