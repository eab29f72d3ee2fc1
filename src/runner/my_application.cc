/*
 * Builds the main window and hands it, with the native channel and the command line, to the
 * application library. A start runs through the command-line handler, which keeps the arguments,
 * registers the application and activates it; activation reads those arguments, so they must be
 * stored first. Dispose frees them and stops the channel's threads.
 */
#include "my_application.h"

#include <string>
#include <vector>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include "channel/method_channel.h"
#include "method_channel.h"
#include "softphone_core_entry.h"

namespace {
constexpr const char* kApplicationId = "de.tovrandel.softphone";
constexpr const char* kWindowTitle = "Marivelt SoftPhone 2";
constexpr int kDefaultWidth = 1280;
constexpr int kDefaultHeight = 720;
}  // namespace

struct _MyApplication {
  GtkApplication parent_instance;
  char** dart_entrypoint_arguments;  // entry arguments for the application library
};

G_DEFINE_TYPE(MyApplication, my_application, GTK_TYPE_APPLICATION)

static bool useHeaderBar(GtkWindow* window) {
#ifdef GDK_WINDOWING_X11
  // On X11 only GNOME Shell gets the header bar; under another window manager the plain title is
  // set instead. A display that is not X11 falls through to true.
  GdkScreen* screen = gtk_window_get_screen(window);
  if (GDK_IS_X11_SCREEN(screen)) {
    const gchar* wmName = gdk_x11_screen_get_window_manager_name(screen);
    return g_strcmp0(wmName, "GNOME Shell") == 0;
  }
#else
  (void)window;
#endif
  return true;
}

static void my_application_activate(GApplication* application) {
  MyApplication* self = MY_APPLICATION(application);
  GtkWindow* window = GTK_WINDOW(gtk_application_window_new(GTK_APPLICATION(application)));

  if (useHeaderBar(window)) {
    GtkHeaderBar* headerBar = GTK_HEADER_BAR(gtk_header_bar_new());
    gtk_widget_show(GTK_WIDGET(headerBar));
    gtk_header_bar_set_title(headerBar, kWindowTitle);
    gtk_header_bar_set_show_close_button(headerBar, TRUE);
    // GTK wants a custom title bar set before the window is realized, so this comes ahead of
    // showing it.
    gtk_window_set_titlebar(window, GTK_WIDGET(headerBar));
  } else {
    gtk_window_set_title(window, kWindowTitle);
  }

  gtk_window_set_default_size(window, kDefaultWidth, kDefaultHeight);
  gtk_widget_show(GTK_WIDGET(window));

  // The root container that the application library fills.
  GtkWidget* root = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_show(root);
  gtk_container_add(GTK_CONTAINER(window), root);

  // A repeated activation gets the same channel back, since it is created only once.
  MethodChannel* channel = registerMethodChannel(application);

  // A local: its address is good only until this function returns.
  CoreHost host;
  host.application = GTK_APPLICATION(application);
  host.window = window;
  host.root = GTK_CONTAINER(root);
  host.channel = channel;
  // The list is null until the command line has been handled; the library then gets no arguments.
  for (char** arg = self->dart_entrypoint_arguments; arg && *arg; ++arg) host.arguments.emplace_back(*arg);
  softphone_core_entry(&host);

  gtk_widget_grab_focus(root);
}

static gboolean my_application_local_command_line(GApplication* application, gchar*** arguments,
                                                  int* exit_status) {
  MyApplication* self = MY_APPLICATION(application);
  // Everything after the program name goes to the application library.
  self->dart_entrypoint_arguments = g_strdupv(*arguments + 1);

  g_autoptr(GError) error = nullptr;
  // This handler replaces GLib's default one, which would register and activate by itself, so both
  // are done here, in this order: activating needs a registered application.
  if (!g_application_register(application, nullptr, &error)) {
    g_warning("Failed to register: %s", error->message);
    *exit_status = 1;
    // TRUE tells GLib that the command line is dealt with, so it goes on with the exit status set
    // here.
    return TRUE;
  }
  g_application_activate(application);
  *exit_status = 0;
  return TRUE;
}

static void my_application_dispose(GObject* object) {
  MyApplication* self = MY_APPLICATION(object);
  // GObject may dispose an object more than once: the pointer is set to null here, and a second
  // stop finds no thread left to join.
  g_clear_pointer(&self->dart_entrypoint_arguments, g_strfreev);
  deregisterMethodChannel();
  G_OBJECT_CLASS(my_application_parent_class)->dispose(object);
}

static void my_application_class_init(MyApplicationClass* klass) {
  G_APPLICATION_CLASS(klass)->activate = my_application_activate;
  G_APPLICATION_CLASS(klass)->local_command_line = my_application_local_command_line;
  G_OBJECT_CLASS(klass)->dispose = my_application_dispose;
}

static void my_application_init(MyApplication*) {}

MyApplication* my_application_new() {
  // Non-unique: a second start opens its own window instead of passing its activation to the
  // instance already running.
  return MY_APPLICATION(g_object_new(my_application_get_type(), "application-id", kApplicationId, "flags",
                                     G_APPLICATION_NON_UNIQUE, nullptr));
}
