#pragma once
// Views in-process on the X display of the test run (make test gives an
// Xvfb). The test thread becomes the main worker, so view-models and their
// Notifier events work as in the application.
//
//   UI_HARNESS(ui);                        // skips the test without a display
//   SampleView view(model);
//   ui.show(view);
//   ui.click("sample.press");              // GTK event synthesis
//   ASSERT_TRUE(ui.waitFor([&] { return ui.textOf("sample.count") == "1"; }));
//
// Widgets are found by their name "<area>.<element>" in every window.
// clickWithXdotool goes through the X server (pointer, window manager)
// where that path matters. When a test has failed, the harness saves a PNG
// of every window as it goes (before closing them) to $SOFTPHONE_UI_SHOTS
// (default: <build>/ui-screenshots). A CRITICAL of the toolkit (GTK, GDK,
// GLib, GObject, ATK, ...) while the harness runs fails the current test.
#include <gtkmm/widget.h>
#include <gtkmm/window.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class UiHarness {
 public:
  UiHarness();
  ~UiHarness();
  // False when no display can be opened.
  bool available() const { return available_; }

  // A window of its own around `view`, shown and drawn.
  Gtk::Window& show(Gtk::Widget& view, int width = 800, int height = 600);
  // The first widget of that name in any window; null when none.
  Gtk::Widget* find(const std::string& name) const;
  std::vector<Gtk::Widget*> findAll(const std::string& name) const;
  // The first shown (mapped) widget of that name: hidden pages hold others
  // of the same name. Null when none shows.
  Gtk::Widget* findShown(const std::string& name) const;
  // The text of a label or button of that name ("" when none).
  // The text of a label, button or text field.
  std::string textOf(const std::string& name) const;

  // Press and release of the first button on the widget's centre.
  void click(const std::string& name);
  // The first button pressed on the widget's centre, held until release.
  void press(const std::string& name);
  void release(const std::string& name);
  // Press, `hold` of the main loop running, release (long presses).
  void pressAndHold(const std::string& name, std::chrono::milliseconds hold);
  // Focuses the widget and types: into a text field through its
  // insert-text path, elsewhere as key events for every character.
  void type(const std::string& name, const std::string& text);
  // A key binding of the widget (BackSpace, Return, arrows) or a key event.
  void pressKey(const std::string& name, unsigned keyval);
  // A key event with modifiers held (GdkModifierType bits), e.g. Ctrl+Z.
  void pressKeyWith(const std::string& name, unsigned keyval, unsigned modifiers);
  // A key pressed and released on the keyboard: the event goes to the
  // application's window (the active one, else the first shown), which hands
  // it to its focus widget, moves the focus on Tab, and so on.
  void keyToWindow(unsigned keyval, unsigned modifiers = 0);
  // The name of that window's focus widget ("" when none).
  std::string focusedName() const;
  // A real pointer click through the X server.
  void clickWithXdotool(const std::string& name);
  // A real pointer drag through the X server: pressed on the widget's
  // centre, moved by (dx, dy) in steps of about 10 pixels, released.
  void dragWithXdotool(const std::string& name, int dx, int dy);

  // Answers the file chooser the application opened (the desktop's native
  // chooser is GTK's own dialog here): `path` chosen, or cancelled when
  // empty. False when no chooser opened within `limit`.
  bool answerFileChooser(const std::string& path,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

  // Runs the loop until `condition` holds; false after `limit`.
  bool waitFor(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  // Runs what is pending in the loop.
  void pump();
  // Runs the loop for `time`, sleeping while nothing is due, and counts its
  // wake-ups (iterations that dispatched something): a screen at rest has
  // none but its timers'.
  int countWakeUps(std::chrono::milliseconds time);
  // The fewest wake-ups in up to `windows` runs of `time`, ended by the
  // first with at most `enough`: late answers on a loaded machine land in
  // one window, a layout or animation that never ends wakes the loop in all.
  int fewestWakeUps(std::chrono::milliseconds time, int enough, int windows = 3);

 private:
  Gtk::Widget& require(const std::string& name) const;
  // Waits until the widget of that name is mapped and has a size.
  void waitUntilLaidOut(const std::string& name);
  bool available_ = false;
  std::vector<std::unique_ptr<Gtk::Window>> windows_;
};

// Saves a PNG of every mapped window into `dir`; the file names start with
// `stem`. Returns the files written.
std::vector<std::string> saveWindowShots(const std::string& dir, const std::string& stem);

// A harness named `var`; the test is skipped without a display.
#define UI_HARNESS(var) \
  UiHarness var;        \
  if (!var.available()) GTEST_SKIP() << "needs an X display (make test provides Xvfb)"
