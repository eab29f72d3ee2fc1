#include "press_counter_view.h"

#include "views/widget_names.h"

PressCounterView::PressCounterView(PressCounterModel& model) : Gtk::Box(Gtk::ORIENTATION_VERTICAL), model_(model) {
  nameWidget(count_, "sample.count");
  nameWidget(press_, "sample.press");
  pack_start(count_);
  pack_start(press_);
  // Input becomes a command; the model's events redraw.
  press_.signal_clicked().connect([this] { model_.press(); });
  model_.registerVoid({this}, [this] { redraw(); });
  // Hidden views only note that they are stale and redraw when shown again.
  signal_map().connect([this] {
    if (stale_) redraw();
  });
  redraw();
}

PressCounterView::~PressCounterView() { model_.deregister({this}); }

void PressCounterView::redraw() {
  if (!get_mapped() && redraws_ > 0) {
    stale_ = true;
    return;
  }
  stale_ = false;
  redraws_++;
  count_.set_text(std::to_string(model_.count()));
}
