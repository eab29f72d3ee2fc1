#include "views/main_page/split_view_widget.h"

#include <gtkmm/cssprovider.h>
#include <gtkmm/stylecontext.h>

#include "views/widget_names.h"

// The divider's width and the drawer's background come from CSS; one
// provider for every page.
void installMainPageStyle() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  auto provider = Gtk::CssProvider::create();
  provider->load_from_data("paned.split-view > separator { min-width: " + std::to_string(SplitViewWidget::kDivider) +
                           "px; background-image: none; background-color: alpha(@theme_fg_color, 0.15); }\n"
                           ".main-page-drawer { background-color: @theme_bg_color; "
                           "box-shadow: 0 0 8px alpha(black, 0.3); }");
  Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), provider,
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

SplitViewWidget::SplitViewWidget(Gtk::Widget& left, Gtk::Widget& right)
    : Gtk::Paned(Gtk::ORIENTATION_HORIZONTAL), left_(left), right_(right) {
  installMainPageStyle();
  nameWidget(*this, "mainPage.split");
  get_style_context()->add_class("split-view");
  set_wide_handle(false);
  // Both panes keep their minimum: the paned then limits the divider to
  // 250 ... width - 250 when dragged and when the window narrows.
  leftPane_.set_size_request(kMinPane, -1);
  rightPane_.set_size_request(kMinPane, -1);
  nameWidget(leftPane_, "mainPage.sidebarPane");
  nameWidget(rightPane_, "mainPage.bodyPane");
  left.set_hexpand(true);
  right.set_hexpand(true);
  leftPane_.pack_start(left, true, true);
  rightPane_.pack_start(right, true, true);
  pack1(leftPane_, false, false);
  pack2(rightPane_, true, false);
  set_position(kMinPane);
  show_all();
}

SplitViewWidget::~SplitViewWidget() {
  // The panes' contents belong to the page; hand them back unharmed.
  leftPane_.remove(left_);
  rightPane_.remove(right_);
}
