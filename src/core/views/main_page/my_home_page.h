#pragma once
// The main page's view: the top bar (56 px, left out without
// showQuickAccessBar or during picture-in-picture), then from 600 px wide
// the split view (sidebar | body), below that the body with the sidebar as
// a drawer. The body is the registered view of the screen the model names
// (ScreenRegistry::create), a fresh one whenever the model's body key
// changes; sidebar and top bar come from the registry's slots.
//
// Names: "mainPage" (the page), "mainPage.topBar", "mainPage.body",
// "mainPage.drawer", "mainPage.split".
#include <gtkmm/box.h>
#include <gtkmm/overlay.h>
#include <gtkmm/revealer.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/viewport.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ui/main_page/my_home_page_state.h"
#include "ui/navigator.h"
#include "views/main_page/split_view_widget.h"

class MyHomePage : public Gtk::Box {
 public:
  explicit MyHomePage(std::unique_ptr<MyHomePageState> model);
  ~MyHomePage() override;

  MyHomePageState& model() { return *model_; }
  bool wideLayout() const { return split_ != nullptr; }
  SplitViewWidget* splitView() { return split_.get(); }

 private:
  void redraw();
  void relayout();
  void syncBody();

  std::unique_ptr<MyHomePageState> model_;
  Gtk::Box topBarBox_{Gtk::ORIENTATION_VERTICAL};
  std::unique_ptr<Gtk::Widget> topBar_;
  Gtk::Box content_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Box bodyContainer_{Gtk::ORIENTATION_VERTICAL};
  // Around the body: a screen wider than the room it gets is cut at the
  // side instead of holding the window (and the divider) wider than the
  // narrow layout's minimum; one taller than its room scrolls.
  Gtk::ScrolledWindow bodyClip_;
  Gtk::Viewport bodyViewport_{Glib::RefPtr<Gtk::Adjustment>(), Glib::RefPtr<Gtk::Adjustment>()};
  std::unique_ptr<Gtk::Widget> body_;
  std::string bodyKey_;
  Gtk::Box sidebarBox_{Gtk::ORIENTATION_VERTICAL};
  std::unique_ptr<Gtk::Widget> sidebar_;
  std::unique_ptr<SplitViewWidget> split_;
  std::unique_ptr<Gtk::Overlay> drawerLayout_;
  std::unique_ptr<Gtk::Revealer> drawer_;
  std::optional<bool> laidOutWide_;
  bool relayoutQueued_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The application's services for the page: the defaults plus the setup
// route on the navigator and the next-frame hook of the page's window.
HomeServices appHomeServices(Navigator& navigator);

// Registers the main page as the splash's home (registerViews runs it).
void registerMainPage();

// What a card's person button does: the contact page of the main page shown
// (the contact, or a new one with the number). Nothing without a main page.
std::function<void(contacts::ContactPtr contact, const std::string& number, bool create)> contactPageLink();
