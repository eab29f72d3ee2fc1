#pragma once
#include "softphone_core_entry.h"

// The application's entry on the main worker. It takes no arguments of its
// own: the runner's entry arguments are accepted and not used. It starts
// the start-up (mainStart) and returns; the start-up goes on in GTK's loop.
void appMain(const CoreHost& host);

namespace Gtk {
class Container;
}
#include "runtime/task.h"

// The main worker's start-up, in this order: "created"; initAll(main);
// "initAll"; the wait for a network (at most 5 s); the SIP worker started
// after call control owns "callControlPort"; "isolate", "mainReady"; the
// root view into `root`.
rt::Task<void> mainStart(Gtk::Container& root);
