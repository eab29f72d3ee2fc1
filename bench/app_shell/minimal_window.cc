// The reference for the start-up benchmark: the smallest gtkmm program
// that shows a window of the same title with content.
#include <gtkmm/application.h>
#include <gtkmm/applicationwindow.h>
#include <gtkmm/label.h>

int main(int argc, char** argv) {
  auto app = Gtk::Application::create("de.tovrandel.minimal", Gio::APPLICATION_NON_UNIQUE);
  Gtk::ApplicationWindow* window = nullptr;
  Gtk::Label label("Marivelt SoftPhone 2");
  app->signal_activate().connect([&] {
    window = new Gtk::ApplicationWindow();
    window->set_title("Marivelt SoftPhone 2 minimal");
    window->set_default_size(1280, 720);
    window->add(label);
    window->show_all();
    app->add_window(*window);
  });
  int rc = app->run(argc, argv);
  delete window;
  return rc;
}
