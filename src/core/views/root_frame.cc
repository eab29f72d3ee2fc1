#include "views/root_frame.h"

#include <gdk/gdkkeysyms.h>
#include <glibmm/main.h>
#include <gtkmm/button.h>
#include <gtkmm/spinner.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/textview.h>
#include <gtkmm/window.h>

#include <algorithm>

#include "ui/overlay_helper.h"
#include "views/elements/height_room.h"
#include "views/elements/html_text_view.h"
#include "views/elements/label_fit.h"
#include "views/elements/toast_room.h"
#include "views/widget_names.h"

namespace {

// Between a toast and the window's bottom, or what it keeps clear of.
constexpr int kToastMargin = 24;

}  // namespace

RootFrame::RootFrame(Navigator& navigator) : navigator_(navigator) {
  nameWidget(*this, "frame.root");
  nameWidget(routes_, "frame.routes");
  routes_.set_hexpand(true);
  routes_.set_vexpand(true);
  column_.pack_start(keyringNotice_, Gtk::PACK_SHRINK);
  column_.pack_start(routes_, Gtk::PACK_EXPAND_WIDGET);
  add(column_);
  nameWidget(overlayDismiss_, "frame.overlayDismiss");
  overlayDismiss_.set_visible_window(false);
  overlayDismiss_.set_no_show_all(true);
  overlayDismiss_.set_margin_top(OverlayHelper::kTopBarHeight);
  overlayDismiss_.add_events(Gdk::BUTTON_PRESS_MASK);
  overlayDismiss_.signal_button_press_event().connect([this](GdkEventButton*) {
    navigator_.setOverlay(std::nullopt);
    return true;
  });
  add_overlay(overlayDismiss_);
  nameWidget(overlayLayer_, "frame.overlay");
  overlayLayer_.set_valign(Gtk::ALIGN_START);
  overlayLayer_.set_halign(Gtk::ALIGN_FILL);
  // Escape from a control of the overlay closes it, as a click beside it does.
  overlayLayer_.signal_key_press_event().connect([this](GdkEventKey* event) {
    if (event->keyval != GDK_KEY_Escape || !navigator_.overlay()) return false;
    navigator_.setOverlay(std::nullopt);
    return true;
  });
  add_overlay(overlayLayer_);
  // Clicks beside the content reach the closing area or the top bar.
  set_overlay_pass_through(overlayLayer_, true);
  nameWidget(dialogLayer_, "frame.dialogs");
  dialogLayer_.get_style_context()->add_class("dialog-layer");
  // The barrier covers the page while a dialog shows: a click on it (beside
  // the card) closes a dismissible dialog. It takes no focus itself (a
  // focusable container passes Tab on to the page behind, never to its
  // children): the dialog's own controls have it.
  nameWidget(dialogBarrier_, "frame.dialogBarrier");
  dialogBarrier_.add(dialogLayer_);
  // Shown only with a dialog: the window's show_all must not raise it over
  // the page, where it would swallow every click.
  dialogBarrier_.set_no_show_all(true);
  dialogBarrier_.signal_button_press_event().connect([this](GdkEventButton* event) {
    if (event->type == GDK_BUTTON_PRESS && event->button == 1) navigator_.dismissDialog();
    return true;
  });
  // Escape from any control of the dialog: dismissed, or the answer it names.
  dialogBarrier_.signal_key_press_event().connect([this](GdkEventKey* event) {
    if (event->keyval != GDK_KEY_Escape) return false;
    navigator_.escapeDialog();
    return true;
  });
  add_overlay(dialogBarrier_);
  nameWidget(toastLayer_, "frame.toasts");
  toastLayer_.set_valign(Gtk::ALIGN_END);
  toastLayer_.set_halign(Gtk::ALIGN_CENTER);
  toastLayer_.set_margin_bottom(kToastMargin);
  add_overlay(toastLayer_);
  // The layers let clicks through where they draw nothing.
  set_overlay_pass_through(toastLayer_, true);
  // A toast moves with what it keeps clear of (an action panel that
  // unfolds, a pad that opens) and with the window.
  toastRoomMoved_ = elements::toastFreeAreaMoved().connect([this] { placeToastsSoon(); });
  signal_size_allocate().connect([this](Gtk::Allocation&) { placeToastsSoon(); });
  routes_.show();
  column_.show();
  navigator_.registerCallback({this}, [this](const std::vector<NavEvent>& events) {
    for (const auto& e : events) {
      switch (e.change) {
        case NavChange::routes: syncRoutes(); break;
        case NavChange::dialogs: syncDialogs(); break;
        case NavChange::toasts: syncToasts(); break;
        case NavChange::overlay: syncOverlay(); break;
      }
    }
  });
  signal_realize().connect([this] {
    syncRoutes();
    syncDialogs();
    syncToasts();
    syncOverlay();
  });
}

RootFrame::~RootFrame() {
  toastRoomMoved_.disconnect();
  pendingToastPlace_.disconnect();
  pendingFocus_.disconnect();
  forgetFocus();
  navigator_.deregister({this});
}

bool RootFrame::on_focus(Gtk::DirectionType direction) {
  // Tab and the arrows go round inside the dialog or overlay shown: at its
  // end the window starts again from its first control.
  if (dialogBarrier_.get_visible()) return dialogBarrier_.child_focus(direction);
  if (overlayView_) return overlayLayer_.child_focus(direction);
  return Gtk::Overlay::on_focus(direction);
}

void RootFrame::rememberFocus() {
  forgetFocus();
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  Gtk::Widget* focused = window ? window->get_focus() : nullptr;
  if (!focused || !focused->is_ancestor(column_)) return;
  focusBefore_ = focused->gobj();
  g_object_add_weak_pointer(G_OBJECT(focusBefore_), reinterpret_cast<gpointer*>(&focusBefore_));
}

void RootFrame::forgetFocus() {
  if (focusBefore_) g_object_remove_weak_pointer(G_OBJECT(focusBefore_), reinterpret_cast<gpointer*>(&focusBefore_));
  focusBefore_ = nullptr;
}

void RootFrame::restoreFocus() {
  GtkWidget* before = focusBefore_;
  forgetFocus();
  if (before && gtk_widget_get_mapped(before) && gtk_widget_is_sensitive(before) && gtk_widget_get_can_focus(before)) {
    gtk_widget_grab_focus(before);
  }
}

void RootFrame::focusLayerSoon(Gtk::Widget& layer) {
  pendingFocus_.disconnect();
  pendingFocus_ = Glib::signal_idle().connect([this, &layer] {
    auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
    Gtk::Widget* focused = window ? window->get_focus() : nullptr;
    if (layer.get_visible() && !(focused && focused->is_ancestor(layer))) layer.child_focus(Gtk::DIR_TAB_FORWARD);
    return false;
  });
}

void RootFrame::focusDialog(Gtk::Widget& card, Gtk::Widget* preferred) {
  pendingFocus_.disconnect();
  if (preferred) {
    preferred->grab_focus();
    return;
  }
  // Nothing to press (work under way): the card holds the focus, so no key
  // reaches the page.
  card.set_can_focus(true);
  card.grab_focus();
}

void RootFrame::addRoute(const std::string& route, Factory factory) { routeFactories_[route] = std::move(factory); }

void RootFrame::addOverlay(const std::string& name, Factory factory) { overlayFactories_[name] = std::move(factory); }

void RootFrame::syncRoutes() {
  const auto& routes = navigator_.routes();
  // Popped routes go; the ones below stay as they are.
  while (routeViews_.size() > routes.size()) {
    routes_.remove(*routeViews_.back().scroll);
    routeViews_.pop_back();
  }
  while (routeViews_.size() < routes.size()) {
    const std::string& route = routes[routeViews_.size()];
    std::unique_ptr<Gtk::Widget> view;
    auto it = routeFactories_.find(route);
    if (it != routeFactories_.end()) view = it->second();
    if (!view) {
      auto label = std::make_unique<Gtk::Label>(route);
      nameWidget(*label, "placeholder.route" + route);
      view = std::move(label);
    }
    auto scroll = std::make_unique<Gtk::ScrolledWindow>();
    scroll->add(*view);
    elements::scrollWhereTaller(*scroll, *view);
    scroll->show_all();
    routes_.add(*scroll, "route" + std::to_string(routeViews_.size()));
    routeViews_.push_back({std::move(scroll), std::move(view)});
  }
  if (!routeViews_.empty()) routes_.set_visible_child(*routeViews_.back().scroll);
}

void RootFrame::syncDialogs() {
  for (auto& w : dialogWidgets_) dialogLayer_.remove(*w);
  dialogWidgets_.clear();
  const auto& dialogs = navigator_.dialogs();
  if (dialogs.empty()) {
    const bool wasShown = dialogBarrier_.get_visible();
    dialogBarrier_.hide();
    for (Gtk::Widget* behind : {static_cast<Gtk::Widget*>(&column_), static_cast<Gtk::Widget*>(&overlayDismiss_),
                                static_cast<Gtk::Widget*>(&overlayLayer_)}) {
      behind->set_sensitive(true);
    }
    if (wasShown && overlayView_) {
      focusLayerSoon(overlayLayer_);
    } else if (wasShown) {
      restoreFocus();
    }
    return;
  }
  if (!dialogBarrier_.get_visible() && !overlayView_) rememberFocus();
  // Nothing behind the dialog takes a key, a click or a screen reader's
  // action (the barrier alone would leave those open to the latter).
  for (Gtk::Widget* behind : {static_cast<Gtk::Widget*>(&column_), static_cast<Gtk::Widget*>(&overlayDismiss_),
                              static_cast<Gtk::Widget*>(&overlayLayer_)}) {
    behind->set_sensitive(false);
  }
  // Only the last dialog is drawn: it has the input.
  const DialogEntry& top = dialogs.back();
  // Clicks on the card stay there: only a click beside it dismisses.
  auto cardFrame = std::make_unique<Gtk::EventBox>();
  cardFrame->set_halign(Gtk::ALIGN_CENTER);
  cardFrame->set_valign(Gtk::ALIGN_CENTER);
  cardFrame->set_vexpand(true);
  cardFrame->signal_button_press_event().connect([](GdkEventButton*) { return true; });
  auto* card = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8));
  card->get_style_context()->add_class("dialog-card");
  nameWidget(*cardFrame, top.request.name.empty() ? "dialog.card" : top.request.name);
  nameDialog(*cardFrame, top.request.title, top.request.text);
  cardFrame->add(*card);
  auto* title = Gtk::manage(new Gtk::Label(top.request.title));
  elements::wrapAnywhere(*title);
  nameWidget(*title, "dialog.title");
  card->pack_start(*title, Gtk::PACK_SHRINK);
  if (!top.request.html.empty()) {
    auto* html = Gtk::manage(new HtmlTextView(top.request.html));
    nameWidget(*html, "dialog.html");
    nameWidget(html->text(), "dialog.html_text");
    html->set_size_request(560, 320);
    card->pack_start(*html, Gtk::PACK_EXPAND_WIDGET);
  }
  auto* text = Gtk::manage(new Gtk::Label(top.request.text));
  elements::wrapAnywhere(*text);
  if (top.request.textIsWarning) text->get_style_context()->add_class("warning-text");
  nameWidget(*text, "dialog.text");
  if (top.request.busy) {
    // The text at one end, the progress indicator at the other.
    auto* busyRow = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 16));
    busyRow->pack_start(*text, Gtk::PACK_EXPAND_WIDGET);
    auto* spinner = Gtk::manage(new Gtk::Spinner());
    nameWidget(*spinner, "dialog.progress");
    spinner->get_style_context()->add_class("dialog-progress");
    spinner->start();
    busyRow->pack_end(*spinner, Gtk::PACK_SHRINK);
    card->pack_start(*busyRow, Gtk::PACK_SHRINK);
  } else {
    card->pack_start(*text, Gtk::PACK_SHRINK);
  }
  text->set_visible(!top.request.text.empty());
  text->set_no_show_all(true);
  Gtk::Widget* entry = nullptr;
  if (auto field = top.request.field; field && field->multiLine) {
    auto* scroll = Gtk::manage(new Gtk::ScrolledWindow());
    auto* view = Gtk::manage(new Gtk::TextView());
    nameWidget(*view, "dialog.field");
    view->set_editable(field->editable);
    view->set_cursor_visible(field->editable);
    view->set_wrap_mode(Gtk::WRAP_NONE);
    view->set_monospace(true);
    view->get_buffer()->set_text(field->text);
    view->get_buffer()->signal_changed().connect([view, field] { field->text = view->get_buffer()->get_text().raw(); });
    if (!field->hint.empty()) {
      // GTK 3's text view has no placeholder: the hint shows beside an empty field.
      auto* hint = Gtk::manage(new Gtk::Label(field->hint));
      nameWidget(*hint, "dialog.field_hint");
      hint->get_style_context()->add_class("dim-label");
      hint->set_visible(field->text.empty());
      hint->set_no_show_all(true);
      view->get_buffer()->signal_changed().connect([hint, view] { hint->set_visible(view->get_buffer()->size() == 0); });
      card->pack_start(*hint, Gtk::PACK_SHRINK);
    }
    scroll->set_size_request(field->width > 0 ? field->width : 640, 360);
    scroll->add(*view);
    card->pack_start(*scroll, Gtk::PACK_EXPAND_WIDGET);
    if (field->editable) {
      entry = view;
      Glib::signal_idle().connect_once(sigc::mem_fun(*view, &Gtk::Widget::grab_focus));
    }
  } else if (field) {
    auto* line = Gtk::manage(new Gtk::Entry());
    entry = line;
    nameWidget(*line, "dialog.field");
    line->set_placeholder_text(field->hint);
    nameField(*line, field->hint);
    line->set_text(field->text);
    if (field->width > 0) {
      line->set_size_request(field->width, -1);
      line->set_width_chars(1);
      line->set_halign(Gtk::ALIGN_START);
    }
    line->signal_changed().connect([line, field] { field->text = line->get_text(); });
    int id = top.id;
    line->signal_activate().connect([this, id, field] { navigator_.answerDialog(id, field->submitButton); });
    if (!field->focusTaken) {
      // After the dialog's first frame, once.
      entry->signal_draw().connect(
          [entry, field](const Cairo::RefPtr<Cairo::Context>&) {
            if (!field->focusTaken) {
              field->focusTaken = true;
              Glib::signal_idle().connect_once(sigc::mem_fun(*entry, &Gtk::Widget::grab_focus));
            }
            return false;
          },
          true);
    }
    card->pack_start(*entry, Gtk::PACK_SHRINK);
  }
  if (top.request.body) {
    if (Gtk::Widget* body = top.request.body()) card->pack_start(*body, Gtk::PACK_SHRINK);
  }
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  row->set_halign(Gtk::ALIGN_END);
  Gtk::Widget* preferred = nullptr;
  for (size_t i = 0; i < top.request.buttons.size(); i++) {
    auto* button = Gtk::manage(new Gtk::Button(top.request.buttons[i]));
    nameWidget(*button, i < top.request.buttonNames.size() ? top.request.buttonNames[i]
                                                          : "dialog.button" + std::to_string(i));
    int id = top.id;
    int answer = static_cast<int>(i);
    button->signal_clicked().connect([this, id, answer] { navigator_.answerDialog(id, answer); });
    row->pack_start(*button, Gtk::PACK_SHRINK);
    // The answer Escape gives has the focus first (the exit dialog's "No").
    if (!preferred || top.request.escapeButton == answer) preferred = button;
  }
  card->pack_start(*row, Gtk::PACK_SHRINK);
  Gtk::Widget& cardWidget = *cardFrame;
  dialogLayer_.pack_start(*cardFrame, Gtk::PACK_EXPAND_WIDGET);
  dialogWidgets_.push_back(std::move(cardFrame));
  dialogLayer_.show_all();
  dialogBarrier_.show();
  // A field takes the focus itself after the first frame, once; a later
  // build (a dialog over it came and went) keeps the focus in the dialog on
  // its buttons.
  const bool fieldTakesFocus = entry && top.request.field && !top.request.field->focusTaken;
  if (!fieldTakesFocus) focusDialog(cardWidget, preferred);
}

void RootFrame::syncToasts() {
  for (auto& w : toastWidgets_) toastLayer_.remove(*w);
  toastWidgets_.clear();
  for (const auto& toast : navigator_.toasts()) {
    auto label = std::make_unique<Gtk::Label>(toast.text);
    label->get_style_context()->add_class("toast");
    // A toast may carry a caller's name of any length: wrapped to a width
    // the window has, at most three lines.
    label->set_max_width_chars(40);
    elements::ellipsizeWithTooltip(*label, 3);
    label->set_justify(Gtk::JUSTIFY_CENTER);
    nameWidget(*label, "frame.toast");
    toastLayer_.pack_start(*label, Gtk::PACK_SHRINK);
    toastWidgets_.push_back(std::move(label));
  }
  if (toastWidgets_.empty()) {
    toastLayer_.hide();
  } else {
    toastLayer_.show_all();
    placeToasts();
  }
}

void RootFrame::placeToastsSoon() {
  if (toastWidgets_.empty() || pendingToastPlace_.connected()) return;
  pendingToastPlace_ = Glib::signal_idle().connect([this] {
    placeToasts();
    return false;
  });
}

void RootFrame::placeToasts() {
  if (toastWidgets_.empty()) return;
  const int height = get_allocated_height();
  int margin = kToastMargin;
  if (auto top = elements::toastFreeTop(column_)) margin = std::max(margin, height - *top + kToastMargin / 3);
  // Never over the top bar: in a window too low for both, over the controls.
  int toastHeight = 0, natural = 0;
  toastLayer_.get_preferred_height(toastHeight, natural);
  toastHeight -= toastLayer_.get_margin_top() + toastLayer_.get_margin_bottom();  // asked with the margins
  margin = std::min(margin, std::max(kToastMargin, height - toastHeight - OverlayHelper::kTopBarHeight));
  // Only a new place lays the layer out again.
  if (toastLayer_.get_margin_bottom() != margin) toastLayer_.set_margin_bottom(margin);
}

void RootFrame::syncOverlay() {
  if (overlayView_) {
    overlayLayer_.remove(*overlayView_);
    overlayView_.reset();
  }
  const auto& name = navigator_.overlay();
  if (name) {
    auto it = overlayFactories_.find(*name);
    if (it != overlayFactories_.end()) overlayView_ = it->second();
  }
  if (!overlayView_) {
    overlayLayer_.hide();
    overlayDismiss_.hide();
    if (layerShown_ && !dialogBarrier_.get_visible()) restoreFocus();
    layerShown_ = false;
    return;
  }
  if (!layerShown_ && !dialogBarrier_.get_visible()) rememberFocus();
  layerShown_ = true;
  overlayLayer_.pack_start(*overlayView_, Gtk::PACK_SHRINK);
  overlayDismiss_.show();
  overlayLayer_.show_all();
  if (!dialogBarrier_.get_visible()) focusLayerSoon(overlayLayer_);
}
