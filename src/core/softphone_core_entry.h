#pragma once
// The entry of the application library, called by the runner once its window
// is up. The runner owns the window and the channel; the library fills the
// root container and serves the channel's application side.
#include <gtk/gtk.h>

#include <string>
#include <vector>

class MethodChannel;

struct CoreHost {
  GtkApplication* application = nullptr;
  GtkWindow* window = nullptr;
  GtkContainer* root = nullptr;       // the empty root container inside the window
  MethodChannel* channel = nullptr;   // "de.tovrandel"
  std::vector<std::string> arguments; // command line without the program name
};

// Runs the application's entry on the GTK main thread. Returns once the
// application has set itself up; the runner then runs the GTK main loop.
extern "C" void softphone_core_entry(const CoreHost* host);
