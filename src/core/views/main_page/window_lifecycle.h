#pragma once
// Follows the window a widget sits in and reports its lifecycle: focused
// -> resumed, unfocused -> inactive, hidden or minimised -> hidden,
// destroyed -> detached. Each state is reported once per change; when the
// page is first mapped into a focused window, resumed is reported.
#include <gtkmm/widget.h>
#include <gtkmm/window.h>

#include <functional>
#include <optional>
#include <vector>

#include "helper/app_state.h"

class WindowLifecycle {
 public:
  using Callback = std::function<void(AppLifecycleState)>;

  WindowLifecycle() = default;
  ~WindowLifecycle() { disconnect(); }
  WindowLifecycle(const WindowLifecycle&) = delete;
  WindowLifecycle& operator=(const WindowLifecycle&) = delete;

  void attach(Gtk::Widget& widget, Callback callback);

 private:
  void follow(Gtk::Window* window);
  void report(AppLifecycleState state);
  void disconnect();

  Gtk::Widget* widget_ = nullptr;
  Gtk::Window* window_ = nullptr;
  Callback callback_;
  std::optional<AppLifecycleState> last_;
  std::vector<sigc::connection> windowConnections_;
  std::vector<sigc::connection> widgetConnections_;
};
