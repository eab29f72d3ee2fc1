#pragma once
// Walks over the widgets of the test's windows, for checks that look at
// every control a screen shows.
#include <gtk/gtk.h>

#include <functional>

// What a walk does after a visit: on into the widget's children, or past
// them.
enum class Walk { into, past };

// Visits `root` and the widgets inside it, parents first.
void walkWidgets(GtkWidget* root, const std::function<Walk(GtkWidget*)>& visit);

// The same for every toplevel window of the process.
void walkAllWidgets(const std::function<Walk(GtkWidget*)>& visit);

// Every mapped widget of every toplevel window, parents first: what is
// shown (an unmapped widget's children are left out with it).
void forEachShownWidget(const std::function<void(GtkWidget*)>& visit);
