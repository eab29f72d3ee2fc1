#include "desktop/desktop_window.h"

#include <gdk/gdk.h>
#include <gdkmm/display.h>
#include <gdkmm/monitor.h>

#include <algorithm>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace desktop {

DesktopWindow::DesktopWindow(Gtk::Window& window) : window_(&window) {
  minimized_ = false;
  connectSignals();
  emitSeenChange();
  // A delayed call (the end of "push to front") may come after the window is gone.
  g_object_weak_ref(G_OBJECT(window.gobj()), &DesktopWindow::onWindowGone, this);
}

DesktopWindow::~DesktopWindow() { forgetWindow(); }

void DesktopWindow::forgetWindow() {
  for (auto& c : connections_) c.disconnect();
  connections_.clear();
  if (window_) g_object_weak_unref(G_OBJECT(window_->gobj()), &DesktopWindow::onWindowGone, this);
  window_ = nullptr;
}

void DesktopWindow::onWindowGone(gpointer self, GObject*) {
  auto* facility = static_cast<DesktopWindow*>(self);
  // The window's signals went with it.
  facility->connections_.clear();
  facility->window_ = nullptr;
}

void DesktopWindow::connectSignals() {
  Gtk::Window& w = *window_;
  connections_.push_back(w.signal_show().connect([this] {
    emitEvent("show");
    emitSeenChange();
  }));
  connections_.push_back(w.signal_hide().connect([this] {
    emitEvent("hide");
    emitSeenChange();
  }));
  connections_.push_back(w.signal_window_state_event().connect(
      [this](GdkEventWindowState* e) {
        if (e->changed_mask & GDK_WINDOW_STATE_ICONIFIED) {
          minimized_ = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
          emitEvent(minimized_ ? "minimize" : "restore");
        }
        if (e->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) {
          maximized_ = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
          emitEvent(maximized_ ? "maximize" : "unmaximize");
        }
        // Mapped at last after a show, or withdrawn by the window manager.
        emitSeenChange();
        return false;
      },
      false));
  connections_.push_back(w.signal_focus_in_event().connect(
      [this](GdkEventFocus*) {
        emitEvent("focus");
        return false;
      },
      false));
  connections_.push_back(w.signal_focus_out_event().connect(
      [this](GdkEventFocus*) {
        emitEvent("blur");
        return false;
      },
      false));
  connections_.push_back(w.signal_configure_event().connect(
      [this](GdkEventConfigure* e) {
        // GTK takes any configure notify for the answer to its last request
        // and would next ask for the size the window had then, e.g. after
        // the window manager's late answer to a raise. Until the window has
        // the size asked for, that size stays GTK's request (GTK sends it
        // again only when it changed, so this never fights the manager).
        if (requested_) {
          if (e->width == requested_->first && e->height == requested_->second) {
            requested_.reset();
          } else {
            window_->resize(requested_->first, requested_->second);
          }
        }
        if (e->width != lastWidth_ || e->height != lastHeight_) {
          lastWidth_ = e->width;
          lastHeight_ = e->height;
          emitResize();
        }
        if (e->x != lastX_ || e->y != lastY_) {
          lastX_ = e->x;
          lastY_ = e->y;
          emitEvent("move");
        }
        return false;
      },
      false));
  // The window manager tells the frame it draws around the window once it
  // takes the window, and again when its decorations change.
  connections_.push_back(w.signal_property_notify_event().connect(
      [this](GdkEventProperty* e) {
        if (e->atom != gdk_atom_intern_static_string("_NET_FRAME_EXTENTS")) return false;
        const WindowSize frame = frameSize();
        if (frame != lastFrame_) {
          lastFrame_ = frame;
          emitEvent("frame");
        }
        return false;
      },
      false));
  connections_.push_back(w.signal_delete_event().connect(
      [this](GdkEventAny*) {
        if (!preventClose_) return false;
        emitClose();
        return true;
      },
      false));
}

void DesktopWindow::show() {
  if (!window_) return;
  window_->show();
}

void DesktopWindow::hide() {
  if (!window_) return;
  window_->hide();
}

void DesktopWindow::minimize() {
  if (!window_) return;
  window_->iconify();
}

void DesktopWindow::restore() {
  if (!window_) return;
  window_->deiconify();
}

void DesktopWindow::focus() {
  if (!window_) return;
  guint32 time = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
  // A real timestamp: window managers refuse to raise on "current time"
  // while another client has the focus.
  auto gdkWindow = window_->get_window();
  if (gdkWindow && GDK_IS_X11_WINDOW(gdkWindow->gobj())) time = gdk_x11_get_server_time(gdkWindow->gobj());
#endif
  window_->present(time);
}

void DesktopWindow::setAlwaysOnTop(bool on) {
  alwaysOnTop_ = on;
  if (window_) window_->set_keep_above(on);
}

void DesktopWindow::setSize(WindowSize size) {
  if (!window_) return;
  requested_ = {static_cast<int>(size.width), static_cast<int>(size.height)};
  window_->resize(requested_->first, requested_->second);
}

void DesktopWindow::setMinimumSize(WindowSize size) {
  if (!window_) return;
  Gdk::Geometry hints{};
  hints.min_width = static_cast<int>(size.width);
  hints.min_height = static_cast<int>(size.height);
  window_->set_geometry_hints(*window_, hints, Gdk::HINT_MIN_SIZE);
}

void DesktopWindow::destroy() {
  if (!window_) return;
  emitEvent("destroy");
  Gtk::Window* window = window_;
  forgetWindow();
  // The runner's window belongs to GTK: destroying it ends the application's loop.
  gtk_widget_destroy(GTK_WIDGET(window->gobj()));
}

bool DesktopWindow::isVisible() const { return window_ && window_->get_visible(); }

bool DesktopWindow::isSeen() const {
  if (!window_ || !window_->get_visible() || !window_->get_mapped()) return false;
  auto gdkWindow = window_->get_window();
  if (!gdkWindow) return false;
  // GTK keeps a minimised window mapped: the window's state tells.
  const GdkWindowState state = gdk_window_get_state(gdkWindow->gobj());
  return (state & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN)) == 0;
}

bool DesktopWindow::isFocused() const { return window_ && window_->is_active(); }

WindowSize DesktopWindow::size() const {
  if (!window_) return {};
  int width = 0;
  int height = 0;
  window_->get_size(width, height);
  return {static_cast<double>(width), static_cast<double>(height)};
}

std::optional<WindowSize> DesktopWindow::workArea() const {
  auto display = Gdk::Display::get_default();
  if (!display) return std::nullopt;
  Glib::RefPtr<Gdk::Monitor> monitor;
  if (window_ && window_->get_window()) monitor = display->get_monitor_at_window(window_->get_window());
  if (!monitor) monitor = display->get_primary_monitor();
  if (!monitor && display->get_n_monitors() > 0) monitor = display->get_monitor(0);
  if (!monitor) return std::nullopt;
  Gdk::Rectangle area;
  monitor->get_workarea(area);
  return WindowSize{static_cast<double>(area.get_width()), static_cast<double>(area.get_height())};
}

WindowSize DesktopWindow::frameSize() const {
  auto gdkWindow = window_ ? window_->get_window() : Glib::RefPtr<Gdk::Window>();
  if (!gdkWindow || !window_->get_mapped()) return {};
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdkWindow->gobj(), &frame);
  const int width = gdkWindow->get_width();
  const int height = gdkWindow->get_height();
  // Without a window manager the frame is the window itself.
  return {static_cast<double>(std::max(0, frame.width - width)), static_cast<double>(std::max(0, frame.height - height))};
}

void attachMainWindow(Gtk::Window& window) { setWindowFacility(std::make_shared<DesktopWindow>(window)); }

}  // namespace desktop
