#include "ui_harness.h"

#include <gtest/gtest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/main.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "command_output.h"
#include "runtime/worker.h"
#include "widget_walk.h"

namespace {

std::string shotDir() {
  if (const char* dir = std::getenv("SOFTPHONE_UI_SHOTS")) return dir;
  const char* build = std::getenv("SOFTPHONE_BINARY_DIR");
  return (std::filesystem::path(build ? build : ".") / "ui-screenshots").string();
}

GdkDevice* pointer() {
  return gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
}

GdkDevice* keyboard() {
  return gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default()));
}

void sendButton(GtkWidget* widget, GdkEventType type) {
  GdkWindow* window = GTK_IS_BUTTON(widget) ? gtk_button_get_event_window(GTK_BUTTON(widget)) : nullptr;
  if (!window) window = gtk_widget_get_window(widget);
  if (!window) return;  // taken off the screen meanwhile
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  GdkEvent* event = gdk_event_new(type);
  event->button.window = GDK_WINDOW(g_object_ref(window));
  event->button.send_event = TRUE;
  event->button.time = GDK_CURRENT_TIME;
  // Event windows of buttons start at the allocation; others are the parent's.
  bool own = GTK_IS_BUTTON(widget) && gtk_button_get_event_window(GTK_BUTTON(widget));
  event->button.x = (own ? 0 : a.x) + a.width / 2.0;
  event->button.y = (own ? 0 : a.y) + a.height / 2.0;
  event->button.button = 1;
  event->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
  gdk_event_set_device(event, pointer());
  gtk_main_do_event(event);
  gdk_event_free(event);
}

// A key event for `window` as the keyboard makes it (keycode and group
// from the keymap); the caller frees it.
GdkEvent* keyEvent(GdkWindow* window, GdkEventType type, guint keyval, guint state) {
  GdkEvent* event = gdk_event_new(type);
  event->key.window = GDK_WINDOW(g_object_ref(window));
  event->key.time = GDK_CURRENT_TIME;
  event->key.keyval = keyval;
  event->key.state = state;
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), keyval, &keys,
                                        &count) &&
      count > 0) {
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    event->key.group = static_cast<guint8>(keys[0].group);
  }
  g_free(keys);
  gdk_event_set_device(event, keyboard());
  return event;
}

// Straight to the widget: without a window manager the window may not have
// the keyboard focus that the normal path needs.
void sendKey(GtkWidget* widget, guint keyval, GdkEventType type, guint state = 0) {
  GdkEvent* event = keyEvent(gtk_widget_get_window(gtk_widget_get_toplevel(widget)), type, keyval, state);
  event->key.send_event = TRUE;
  gtk_widget_event(widget, event);
  gdk_event_free(event);
}

// Focus as a click would give it: an entry keeps its text unselected.
void focus(Gtk::Widget& w) {
  if (w.has_focus()) return;
  if (GTK_IS_ENTRY(w.gobj())) {
    gtk_entry_grab_focus_without_selecting(GTK_ENTRY(w.gobj()));
  } else {
    w.grab_focus();
  }
}

// The widget's rectangle on the screen: x, y, width, height. Through the
// toplevel: a widget with a window of its own has its allocation relative to
// its parent's window, not to its own.
std::array<int, 4> screenRect(GtkWidget* w) {
  GtkWidget* top = gtk_widget_get_toplevel(w);
  int x = 0, y = 0, inTopX = 0, inTopY = 0;
  gtk_widget_translate_coordinates(w, top, 0, 0, &inTopX, &inTopY);
  if (GdkWindow* window = gtk_widget_get_window(top)) gdk_window_get_origin(window, &x, &y);
  return {x + inTopX, y + inTopY, gtk_widget_get_allocated_width(w), gtk_widget_get_allocated_height(w)};
}

std::string describe(GtkWidget* w) {
  if (!w) return "no widget";
  std::string name = gtk_widget_get_name(w);
  std::string type = G_OBJECT_TYPE_NAME(w);
  return name == type ? type : name + " (" + type + ")";
}

// Where the pointer presses from the X server went. A real click checks
// that its press reached the widget it aimed at: one that did not says
// where it went, so a failing test shows why.
struct PressWatch {
  GWeakRef aimed;
  std::string aimedName;  // a rebuild may have put another of that name in its place
  int presses = 0;
  bool inside = false;  // the last press lay within the aimed widget
  std::string where;    // the widget the last press went to, and where
};

PressWatch& pressWatch() {
  static PressWatch* watch = [] {
    auto* w = new PressWatch;
    g_weak_ref_init(&w->aimed, nullptr);
    return w;
  }();
  return *watch;
}

void watchPresses(GdkEvent* event, gpointer) {
  if (event->type == GDK_BUTTON_PRESS && !event->button.send_event) {
    auto& watch = pressWatch();
    GtkWidget* got = gtk_get_event_widget(event);
    const int x = static_cast<int>(event->button.x_root), y = static_cast<int>(event->button.y_root);
    watch.presses++;
    watch.inside = false;
    auto* aimed = static_cast<GtkWidget*>(g_weak_ref_get(&watch.aimed));
    if (aimed && gtk_widget_get_mapped(aimed)) {
      auto [left, top, width, height] = screenRect(aimed);
      watch.inside = got && x >= left && x < left + width && y >= top && y < top + height;
    } else {
      // Taken off the screen meanwhile: a widget of that name that took its
      // place counts, since its action has run.
      for (GtkWidget* w = got; w && !watch.inside; w = gtk_widget_get_parent(w)) {
        watch.inside = watch.aimedName == gtk_widget_get_name(w);
      }
    }
    if (aimed) g_object_unref(aimed);
    watch.where = describe(got) + " at " + std::to_string(x) + "," + std::to_string(y);
  }
  gtk_main_do_event(event);
}

// The toolkit's libraries report a misuse (a widget used before it is
// realized, a wrong object) as CRITICAL and go on: a test that caused one
// fails, with the message.
bool isToolkitDomain(const char* domain) {
  static const std::array<const char*, 11> domains = {"Gtk", "Gdk",   "GLib",      "GLib-GObject", "GLib-GIO", "Atk",
                                                      "atk-bridge", "Pango", "GdkPixbuf", "glibmm",       "gtkmm"};
  if (!domain) return true;  // g_critical without a domain
  return std::any_of(domains.begin(), domains.end(), [&](const char* d) { return std::strcmp(d, domain) == 0; });
}

GLogWriterOutput failOnCriticals(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data) {
  if (level & G_LOG_LEVEL_CRITICAL) {
    const char* domain = nullptr;
    const char* message = "";
    for (gsize i = 0; i < count; ++i) {
      if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) domain = static_cast<const char*>(fields[i].value);
      if (std::strcmp(fields[i].key, "MESSAGE") == 0) message = static_cast<const char*>(fields[i].value);
    }
    if (isToolkitDomain(domain)) {
      ADD_FAILURE() << (domain ? domain : "") << "-CRITICAL: " << message;
    }
  }
  return g_log_writer_default(level, fields, count, data);
}

}  // namespace

UiHarness::UiHarness() {
  static bool initialized = false;
  static bool ok = false;
  if (!initialized) {
    initialized = true;
    g_log_set_writer_func(failOnCriticals, nullptr, nullptr);
    ok = std::getenv("DISPLAY") && gtk_init_check(nullptr, nullptr);
    if (ok) {
      Gtk::Main::init_gtkmm_internals();
      rt::Worker::adoptCurrentThread("main");
      gdk_event_handler_set(watchPresses, nullptr, nullptr);
    }
  }
  available_ = ok;
}

UiHarness::~UiHarness() {
  // Before the windows go: the picture of what the failing test saw.
  if (available_ && ::testing::Test::HasFailure()) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string stem = info ? std::string(info->test_suite_name()) + "." + info->name() : "test";
    for (const auto& f : saveWindowShots(shotDir(), stem)) std::fprintf(stderr, "screenshot: %s\n", f.c_str());
  }
  for (auto& w : windows_) {
    w->remove();
    w->hide();
  }
  windows_.clear();
  pump();
}

Gtk::Window& UiHarness::show(Gtk::Widget& view, int width, int height) {
  auto window = std::make_unique<Gtk::Window>();
  window->set_default_size(width, height);
  window->add(view);
  window->show_all();
  windows_.push_back(std::move(window));
  Gtk::Window& shown = *windows_.back();
  waitFor([&] { return shown.get_mapped(); });
  pump();
  return shown;
}

std::vector<Gtk::Widget*> UiHarness::findAll(const std::string& name) const {
  std::vector<Gtk::Widget*> out;
  walkAllWidgets([&](GtkWidget* widget) {
    if (name == gtk_widget_get_name(widget)) out.push_back(Glib::wrap(widget));
    return Walk::into;
  });
  return out;
}

Gtk::Widget* UiHarness::find(const std::string& name) const {
  auto all = findAll(name);
  return all.empty() ? nullptr : all.front();
}

Gtk::Widget* UiHarness::findShown(const std::string& name) const {
  for (Gtk::Widget* widget : findAll(name)) {
    if (widget->get_mapped()) return widget;
  }
  return nullptr;
}

std::string UiHarness::textOf(const std::string& name) const {
  Gtk::Widget* w = find(name);
  if (auto* label = dynamic_cast<Gtk::Label*>(w)) return label->get_text();
  if (auto* button = dynamic_cast<Gtk::Button*>(w)) {
    // A button that holds a label of its own (one that wraps) has no label text.
    auto* own = dynamic_cast<Gtk::Label*>(button->get_child());
    return button->get_label().empty() && own ? std::string(own->get_text()) : std::string(button->get_label());
  }
  if (auto* entry = dynamic_cast<Gtk::Entry*>(w)) return entry->get_text();
  return "";
}

Gtk::Widget& UiHarness::require(const std::string& name) const {
  Gtk::Widget* w = find(name);
  if (!w) throw std::runtime_error("no widget named " + name);
  return *w;
}

void UiHarness::click(const std::string& name) {
  // A widget just shown has no place yet.
  waitUntilLaidOut(name);
  GtkWidget* w = require(name).gobj();
  // The press may rebuild the page and destroy the widget: the release then
  // goes nowhere, as the pointer's would.
  GWeakRef ref;
  g_weak_ref_init(&ref, w);
  sendButton(w, GDK_BUTTON_PRESS);
  pump();
  if (auto* alive = static_cast<GtkWidget*>(g_weak_ref_get(&ref))) {
    sendButton(alive, GDK_BUTTON_RELEASE);
    g_object_unref(alive);
  }
  g_weak_ref_clear(&ref);
  pump();
}

// Found by name each time: a page rebuilt meanwhile destroys the first one.
void UiHarness::waitUntilLaidOut(const std::string& name) {
  require(name);
  waitFor([&] {
    Gtk::Widget* w = find(name);
    return w && w->get_mapped() && w->get_allocated_width() > 1;
  });
}

void UiHarness::press(const std::string& name) {
  // Found by name each time: a page rebuilt meanwhile destroys the first one.
  waitUntilLaidOut(name);
  sendButton(require(name).gobj(), GDK_BUTTON_PRESS);
  pump();
}

void UiHarness::release(const std::string& name) {
  sendButton(require(name).gobj(), GDK_BUTTON_RELEASE);
  pump();
}

void UiHarness::pressAndHold(const std::string& name, std::chrono::milliseconds hold) {
  press(name);
  waitFor([] { return false; }, hold);
  release(name);
}

void UiHarness::type(const std::string& name, const std::string& text) {
  Gtk::Widget& w = require(name);
  focus(w);
  if (GTK_IS_EDITABLE(w.gobj())) {
    // What typing does to a text field: insert-text at the cursor, so the
    // field's own handlers (filters, changed) run.
    GtkEditable* editable = GTK_EDITABLE(w.gobj());
    gint position = gtk_editable_get_position(editable);
    gtk_editable_insert_text(editable, text.c_str(), static_cast<gint>(text.size()), &position);
    gtk_editable_set_position(editable, position);
  } else {
    for (const char* p = text.c_str(); *p; p = g_utf8_next_char(p)) {
      guint keyval = gdk_unicode_to_keyval(g_utf8_get_char(p));
      sendKey(w.gobj(), keyval, GDK_KEY_PRESS);
      sendKey(w.gobj(), keyval, GDK_KEY_RELEASE);
    }
  }
  pump();
}

void UiHarness::pressKey(const std::string& name, unsigned keyval) {
  Gtk::Widget& w = require(name);
  focus(w);
  // Editing keys (BackSpace, Delete, arrows, Return) are key bindings;
  // other keys go to the widget as events.
  if (!gtk_bindings_activate(G_OBJECT(w.gobj()), keyval, static_cast<GdkModifierType>(0))) {
    sendKey(w.gobj(), keyval, GDK_KEY_PRESS);
    sendKey(w.gobj(), keyval, GDK_KEY_RELEASE);
  }
  pump();
}

namespace {

// The window the keyboard types into.
GtkWindow* keyboardWindow() {
  GtkWindow* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t; t = t->next) {
    GtkWindow* window = GTK_WINDOW(t->data);
    if (!gtk_widget_get_mapped(GTK_WIDGET(window)) || gtk_window_get_window_type(window) != GTK_WINDOW_TOPLEVEL) continue;
    if (gtk_window_is_active(window)) {
      found = window;
      break;
    }
    if (!found) found = window;
  }
  g_list_free(tops);
  return found;
}

}  // namespace

void UiHarness::keyToWindow(unsigned keyval, unsigned modifiers) {
  GtkWindow* window = keyboardWindow();
  if (!window) throw std::runtime_error("no window takes the keyboard");
  // The user brings the window to the front first: it then shows where the
  // focus is.
  if (!gtk_window_is_active(window)) {
    gtk_window_present(window);
    waitFor([window] { return gtk_window_is_active(window); }, std::chrono::milliseconds(2000));
  }
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = keyEvent(gtk_widget_get_window(GTK_WIDGET(window)), type, keyval, modifiers);
    // The main loop's path for a key from the X server.
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
  pump();
}

std::string UiHarness::focusedName() const {
  GtkWindow* window = keyboardWindow();
  GtkWidget* focus = window ? gtk_window_get_focus(window) : nullptr;
  return focus ? gtk_widget_get_name(focus) : "";
}

void UiHarness::pressKeyWith(const std::string& name, unsigned keyval, unsigned modifiers) {
  Gtk::Widget& w = require(name);
  focus(w);
  sendKey(w.gobj(), keyval, GDK_KEY_PRESS, modifiers);
  sendKey(w.gobj(), keyval, GDK_KEY_RELEASE, modifiers);
  pump();
}

namespace {

// The widget's centre on the screen; its window raised above the others
// that may lie on the same display.
std::pair<int, int> screenCentre(Gtk::Widget& w) {
  gdk_window_raise(gtk_widget_get_window(gtk_widget_get_toplevel(w.gobj())));
  auto [left, top, width, height] = screenRect(w.gobj());
  gdk_display_flush(gdk_display_get_default());
  return {left + width / 2, top + height / 2};
}

}  // namespace

void UiHarness::clickWithXdotool(const std::string& name) {
  // A press that did not reach the widget (it moved after its place was
  // taken, or nothing of this program got the press) is told on stderr and
  // the click made again, twice at most. A press that reached it and did
  // nothing is the program's, and left to the test to find.
  auto& watch = pressWatch();
  for (int attempt = 1;; ++attempt) {
    // A widget just shown may not be laid out yet: its centre would be off-screen.
    waitUntilLaidOut(name);
    // A widget that slides in (or whose page is rebuilt) is hit where it ends:
    // its centre has to stay put for a moment, found again by name each time.
    auto centre = screenCentre(require(name));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) {
      waitFor([] { return false; }, std::chrono::milliseconds(60));
      auto now = screenCentre(require(name));
      if (now == centre) break;
      centre = now;
    }
    auto [x, y] = centre;
    g_weak_ref_set(&watch.aimed, require(name).gobj());
    watch.aimedName = name;
    const int before = watch.presses;
    // From outside first: a window that appeared under a resting pointer
    // never saw it enter, and its button would ignore the click.
    std::string command = "xdotool mousemove 0 0 sleep 0.05 mousemove --sync " + std::to_string(x) + " " +
                          std::to_string(y) + " sleep 0.05 click 1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("xdotool failed: " + command);
    waitFor([&] { return watch.presses > before; }, std::chrono::milliseconds(2000));
    waitFor([] { return false; }, std::chrono::milliseconds(100));
    g_weak_ref_set(&watch.aimed, nullptr);
    const bool arrived = watch.presses > before;
    if (arrived && watch.inside) return;
    std::string what = "went to " + watch.where + ", outside it";
    if (!arrived) {
      // The X window under the pointer, beside the one of the widget's window.
      GdkWindow* own = gtk_widget_get_window(gtk_widget_get_toplevel(require(name).gobj()));
      std::string location = commandOutput("xdotool getmouselocation 2>&1");
      if (!location.empty() && location.back() == '\n') location.pop_back();
      what = "reached no widget in 2 s; pointer: " + location +
             ", the widget's window: " + std::to_string(own ? gdk_x11_window_get_xid(own) : 0);
    }
    std::fprintf(stderr, "ui harness: the click %d on %s at %d,%d %s\n", attempt, name.c_str(), x, y, what.c_str());
    if (attempt == 3 || !find(name)) return;
  }
}

void UiHarness::dragWithXdotool(const std::string& name, int dx, int dy) {
  auto [x, y] = screenCentre(require(name));
  std::string command = "xdotool mousemove 0 0 sleep 0.05 mousemove --sync " + std::to_string(x) + " " +
                        std::to_string(y) + " sleep 0.05 mousedown 1";
  int steps = std::max(1, std::max(std::abs(dx), std::abs(dy)) / 10);
  for (int i = 1; i <= steps; i++) {
    command += " sleep 0.01 mousemove " + std::to_string(x + dx * i / steps) + " " + std::to_string(y + dy * i / steps);
  }
  command += " sleep 0.05 mouseup 1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("xdotool failed");
  waitFor([] { return false; }, std::chrono::milliseconds(100));
}

bool UiHarness::answerFileChooser(const std::string& path, std::chrono::milliseconds limit) {
  GtkWidget* chooser = nullptr;
  const bool opened = waitFor(
      [&] {
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w; w = w->next) {
          if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data))) {
            chooser = GTK_WIDGET(w->data);
          }
        }
        g_list_free(windows);
        return chooser != nullptr;
      },
      limit);
  if (!opened) return false;
  // Kept alive here: the application drops the chooser when it answers.
  g_object_ref(chooser);
  std::unique_ptr<GtkWidget, void (*)(GtkWidget*)> held(chooser, [](GtkWidget* w) { g_object_unref(w); });
  if (path.empty()) {
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    pump();
    return true;
  }
  const std::filesystem::path chosen(path);
  const bool saving = gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)) == GTK_FILE_CHOOSER_ACTION_SAVE;
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), chosen.parent_path().c_str());
  // The chooser may hold the answer back while its folder loads: answered
  // again until it closes.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (gtk_widget_get_mapped(chooser) && std::chrono::steady_clock::now() < until) {
    if (saving) {
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), chosen.filename().c_str());
    } else {
      // The selection takes hold once the folder has loaded.
      waitFor(
          [&] {
            gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(chooser), path.c_str());
            char* current = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
            const bool same = current && path == current;
            g_free(current);
            return same;
          },
          std::chrono::milliseconds(2000));
    }
    pump();
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    waitFor([&] { return !gtk_widget_get_mapped(chooser); }, std::chrono::milliseconds(2000));
  }
  return !gtk_widget_get_mapped(chooser);
}

bool UiHarness::waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void UiHarness::pump() {
  for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); i++) {
  }
}

int UiHarness::countWakeUps(std::chrono::milliseconds time) {
  pump();
  bool over = false;
  g_timeout_add(static_cast<guint>(time.count()), +[](gpointer over) -> gboolean {
    *static_cast<bool*>(over) = true;
    return G_SOURCE_REMOVE;
  }, &over);
  int wakeUps = 0;
  while (!over) {
    if (g_main_context_iteration(nullptr, TRUE)) ++wakeUps;
  }
  return wakeUps - 1;  // the end's own
}

int UiHarness::fewestWakeUps(std::chrono::milliseconds time, int enough, int windows) {
  int fewest = countWakeUps(time);
  for (int window = 1; window < windows && fewest > enough; ++window) fewest = std::min(fewest, countWakeUps(time));
  return fewest;
}

std::vector<std::string> saveWindowShots(const std::string& dir, const std::string& stem) {
  std::vector<std::string> files;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  GList* tops = gtk_window_list_toplevels();
  int n = 0;
  for (GList* t = tops; t; t = t->next) {
    GtkWidget* top = GTK_WIDGET(t->data);
    if (!gtk_widget_get_mapped(top)) continue;
    GdkWindow* window = gtk_widget_get_window(top);
    int w = gdk_window_get_width(window), h = gdk_window_get_height(window);
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(window, 0, 0, w, h);
    if (!shot) continue;
    std::string file = (std::filesystem::path(dir) / (stem + "-" + std::to_string(n++) + ".png")).string();
    if (gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr)) files.push_back(file);
    g_object_unref(shot);
  }
  g_list_free(tops);
  return files;
}
