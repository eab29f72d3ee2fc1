#pragma once
// The wide layout: the sidebar on the left, the body on the right, a 3 px
// divider between them under the resize cursor. The sidebar starts 250
// wide; dragging keeps both the sidebar and the body at least 250 wide,
// also when the window becomes narrower. A new split view starts at 250.
#include <gtkmm/box.h>
#include <gtkmm/paned.h>

// The page's CSS: the divider, and the drawer (class "main-page-drawer").
void installMainPageStyle();

class SplitViewWidget : public Gtk::Paned {
 public:
  static constexpr int kMinPane = 250;
  static constexpr int kDivider = 3;

  SplitViewWidget(Gtk::Widget& left, Gtk::Widget& right);
  ~SplitViewWidget() override;

  int sidebarWidth() const { return get_position(); }

 private:
  Gtk::Box leftPane_;
  Gtk::Box rightPane_;
  Gtk::Widget& left_;
  Gtk::Widget& right_;
};
