#pragma once
// Controls that no toast may cover: a call's Answer and Reject and its
// other actions, the dial pad with its Dial button. A toast of the last
// call ("Call terminated by …") still shows when the next call rings or
// the start screen returns; the frame shows its toasts above the highest
// of these controls shown.
#include <gtkmm/widget.h>
#include <sigc++/signal.h>

#include <optional>

namespace elements {

// Marks the widget as a place toasts keep clear of.
void keepClearOfToasts(Gtk::Widget& widget);

// The top edge, in `root`'s coordinates, of the highest marked widget shown
// inside `root`; none when none shows.
std::optional<int> toastFreeTop(Gtk::Widget& root);

// Emitted after a marked widget was laid out again (moved, grown, shrunk).
sigc::signal<void()>& toastFreeAreaMoved();

}  // namespace elements
