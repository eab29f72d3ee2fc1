// The harness itself: what makes a view test fail besides its assertions,
// and how it measures a view at rest.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtkmm/label.h>
#include <gtkmm/spinner.h>

#include <chrono>

#include "ui_harness.h"

namespace {

using namespace std::chrono_literals;

// GTK reports a misuse as CRITICAL and goes on: the harness fails the test
// that caused it.
TEST(Harness, AToolkitCriticalFailsTheTest) {
  UI_HARNESS(ui);
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(gtk_widget_show(nullptr), "Gtk-CRITICAL: gtk_widget_show");
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(g_object_ref(static_cast<gpointer>(nullptr)), "GLib-GObject-CRITICAL");
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(atk_object_set_name(nullptr, "x"), "Atk-CRITICAL");
}

// A still label wakes the loop for nothing; a turning spinner for every frame.
TEST(Harness, CountsTheWakeUpsOfAViewAtRest) {
  UI_HARNESS(ui);
  Gtk::Label still("still");
  ui.show(still, 200, 100);
  // A window just shown still gets its first events (map, focus, the
  // accessibility bus); on a busy machine they come late. Then it rests.
  ui.countWakeUps(1s);
  EXPECT_LE(ui.countWakeUps(1s), 2);

  Gtk::Spinner spinner;
  ui.show(spinner, 200, 100);
  spinner.start();
  EXPECT_GE(ui.countWakeUps(1s), 10) << "a turning spinner draws its frames";
  spinner.stop();
}

}  // namespace
