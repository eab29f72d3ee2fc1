#pragma once
// Our HTML notes (ui/elements/html_text.h) in a read-only text view inside a
// scrolled area whose vertical bar is always shown.
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/textview.h>

#include <string>

class HtmlTextView : public Gtk::ScrolledWindow {
 public:
  explicit HtmlTextView(const std::string& html);
  Gtk::TextView& text() { return text_; }

 private:
  Gtk::TextView text_;
};
