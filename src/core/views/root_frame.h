#pragma once
// The root frame: draws a Navigator. The route stack is a Gtk::Stack (one
// page per pushed route, made by the route's factory); over it lie the
// drop-down overlay ("frame.overlay"), the dialog layer ("frame.dialogs",
// the last dialog's buttons named "dialog.button<i>", its text field
// "dialog.field"; a click on "frame.dialogBarrier" beside the card or
// Escape closes a dismissible dialog) and the toasts ("frame.toasts", each
// "frame.toast"; above the controls that toasts keep clear of, see
// views/elements/toast_room.h). While an overlay is shown, a transparent area
// ("frame.overlayDismiss") lies under it over the whole frame except the
// top bar; a click there closes the overlay.
//
// A dialog or an overlay holds the keyboard while it shows: it takes the
// focus when it opens, Tab and the arrows go round inside it, Escape closes
// it (a dialog that is not dismissible answers its `escapeButton`), and the
// focus goes back where it was when it closes. Under a dialog the page takes
// no key, click or screen reader's action.
#include <gtkmm/box.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/overlay.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/stack.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ui/navigator.h"
#include "views/keyring/keyring_notice_view.h"

class RootFrame : public Gtk::Overlay {
 public:
  using Factory = std::function<std::unique_ptr<Gtk::Widget>()>;

  explicit RootFrame(Navigator& navigator);
  ~RootFrame() override;

  // The view of a route ("/" must be given before the frame is shown).
  void addRoute(const std::string& route, Factory factory);
  // The view of a drop-down overlay name.
  void addOverlay(const std::string& name, Factory factory);
  Navigator& navigator() { return navigator_; }

 protected:
  bool on_focus(Gtk::DirectionType direction) override;

 private:
  void syncRoutes();
  void syncDialogs();
  void syncToasts();
  // The toasts above the highest control they keep clear of: now, and
  // after the next layout.
  void placeToasts();
  void placeToastsSoon();
  void syncOverlay();
  // The focus widget of the page, kept while a dialog or overlay shows.
  void rememberFocus();
  void restoreFocus();
  void forgetFocus();
  // After the frame that shows it: the layer's first control takes the focus.
  void focusLayerSoon(Gtk::Widget& layer);
  // The dialog's own focus: its field, the button Escape answers, the first
  // button, else the card itself.
  void focusDialog(Gtk::Widget& card, Gtk::Widget* preferred);

  Navigator& navigator_;
  std::map<std::string, Factory> routeFactories_;
  std::map<std::string, Factory> overlayFactories_;
  // The secret service's notice above the routes, then the routes.
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL};
  KeyringNoticeView keyringNotice_;
  Gtk::Stack routes_;
  // A route's page, in what scrolls it where it is taller than the window.
  struct RouteView {
    std::unique_ptr<Gtk::ScrolledWindow> scroll;
    std::unique_ptr<Gtk::Widget> view;  // goes first, out of the scroll
  };
  std::vector<RouteView> routeViews_;  // one per route, bottom first
  Gtk::EventBox overlayDismiss_;
  Gtk::Box overlayLayer_{Gtk::ORIENTATION_VERTICAL};
  std::unique_ptr<Gtk::Widget> overlayView_;
  Gtk::EventBox dialogBarrier_;
  Gtk::Box dialogLayer_{Gtk::ORIENTATION_VERTICAL};
  std::vector<std::unique_ptr<Gtk::Widget>> dialogWidgets_;
  Gtk::Box toastLayer_{Gtk::ORIENTATION_VERTICAL, 4};
  std::vector<std::unique_ptr<Gtk::Widget>> toastWidgets_;
  sigc::connection toastRoomMoved_;
  sigc::connection pendingToastPlace_;
  GtkWidget* focusBefore_ = nullptr;  // weak
  bool layerShown_ = false;
  sigc::connection pendingFocus_;
};
