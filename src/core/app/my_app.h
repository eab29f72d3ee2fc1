#pragma once
// The root view: the frame with the navigator (route "/" is the splash),
// both themes applied as GTK CSS, the theme following the desktop. On
// every build of the frame (at start, on a desktop switch, on a
// useDarkMode change) the frame builder runs: it takes the desktop's
// brightness into Calors, brings LiveConfig.useDarkMode in line with it
// (one INFO "[ThemeDiag] ..." line per change) and sets the date formats.
#include <gtkmm/container.h>
#include <gtkmm/cssprovider.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/task.h"
#include "ui/navigator.h"
#include "views/platform_brightness.h"
#include "views/root_frame.h"

class SplashView;
class MyAppEvents;

class MyApp {
 public:
  // The splash's second phase, given the frame's context.
  using Phase = std::function<rt::Task<std::optional<int>>(const ViewContext&)>;

  // Builds into `root`; tests hand their own phase, the application's is
  // initAndReadLastTab.
  MyApp(Gtk::Container& root, Phase phase);
  ~MyApp();
  MyApp(const MyApp&) = delete;
  MyApp& operator=(const MyApp&) = delete;

  // Builds the frame again.
  void rebuild();
  RootFrame& frame() { return frame_; }
  NavigatorContext& context() { return context_; }
  MyAppEvents& events() { return *events_; }
  // The CSS of the theme in use.
  const std::string& css() const { return css_; }
  // Puts `css` in place of the theme's style sheet; a sheet GTK refuses is
  // reported and leaves the one in use (false).
  bool loadCss(std::string css);

 private:
  void frameBuilder();
  void applyTheme();
  // Undoes what the constructor registered elsewhere.
  void detach();

  Gtk::Container& root_;
  NavigatorContext context_;
  RootFrame frame_;
  Glib::RefPtr<Gtk::CssProvider> provider_;
  std::string css_;
  std::unique_ptr<PlatformBrightness> platform_;
  // The window's and the settings' listener; after the frame, so it goes first.
  std::unique_ptr<MyAppEvents> events_;
};

// The application's root view, made by the start-up (main worker).
MyApp* myApp();
void createMyApp(Gtk::Container& root);
