#pragma once
#include <gtk/gtk.h>

G_DECLARE_FINAL_TYPE(MyApplication, my_application, MY, APPLICATION, GtkApplication)

// A new application with the id "de.tovrandel.softphone", non-unique.
MyApplication* my_application_new();
