#include "views/main_page/window_lifecycle.h"

void WindowLifecycle::attach(Gtk::Widget& widget, Callback callback) {
  disconnect();
  widget_ = &widget;
  callback_ = std::move(callback);
  widgetConnections_.push_back(widget.signal_hierarchy_changed().connect([this](Gtk::Widget*) {
    follow(dynamic_cast<Gtk::Window*>(widget_->get_toplevel()));
  }));
  widgetConnections_.push_back(widget.signal_map().connect([this] {
    // The state the window has when the page first shows.
    if (!last_ && window_ && window_->is_active()) report(AppLifecycleState::resumed);
  }));
  follow(dynamic_cast<Gtk::Window*>(widget.get_toplevel()));
}

void WindowLifecycle::follow(Gtk::Window* window) {
  if (window == window_) return;
  for (auto& c : windowConnections_) c.disconnect();
  windowConnections_.clear();
  window_ = window;
  if (!window_) return;
  windowConnections_.push_back(window_->signal_focus_in_event().connect(
      [this](GdkEventFocus*) {
        report(AppLifecycleState::resumed);
        return false;
      },
      false));
  windowConnections_.push_back(window_->signal_focus_out_event().connect(
      [this](GdkEventFocus*) {
        if (window_->get_visible()) report(AppLifecycleState::inactive);
        return false;
      },
      false));
  windowConnections_.push_back(window_->signal_window_state_event().connect(
      [this](GdkEventWindowState* event) {
        if (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) report(AppLifecycleState::hidden);
        return false;
      },
      false));
  windowConnections_.push_back(window_->signal_hide().connect([this] { report(AppLifecycleState::hidden); }));
  windowConnections_.push_back(window_->signal_unrealize().connect([this] { report(AppLifecycleState::detached); }));
}

void WindowLifecycle::report(AppLifecycleState state) {
  if (last_ == state) return;
  last_ = state;
  if (callback_) callback_(state);
}

void WindowLifecycle::disconnect() {
  for (auto& c : windowConnections_) c.disconnect();
  for (auto& c : widgetConnections_) c.disconnect();
  windowConnections_.clear();
  widgetConnections_.clear();
  window_ = nullptr;
}
