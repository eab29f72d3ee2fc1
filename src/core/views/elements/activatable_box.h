#pragma once
// A box that a click operates (a card, a tile, a fold header), operated
// without a mouse as well: it takes the focus with Tab, shows the theme's
// focus ring while focused from the keyboard, runs its action on Enter or
// Space, and offers screen readers the "click" action. A Gtk::Button does
// all this, but cannot hold buttons of its own that still take clicks.
#include <gtkmm/eventbox.h>

#include <functional>

namespace elements {

// Whether the click being handled came from the pointer (a button release),
// not from Enter, Space or a screen reader's "click": controls that act on
// the press itself take only the others from "clicked".
bool clickCameFromPointer();

class ActivatableBox : public Gtk::EventBox {
 public:
  ActivatableBox();
  ~ActivatableBox() override;

  // What Enter, Space and the "click" action do: the owner's click.
  void onActivate(std::function<void()> action) { action_ = std::move(action); }
  // Runs that action; false without one or while insensitive.
  bool runAction();

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  bool on_key_press_event(GdkEventKey* event) override;
  Glib::RefPtr<Atk::Object> get_accessible_vfunc() override;

 private:
  std::function<void()> action_;
  Glib::RefPtr<Atk::Object> accessible_;
};

}  // namespace elements
