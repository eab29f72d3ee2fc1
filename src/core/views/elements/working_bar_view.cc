/*
 * Connects a playback model to a label, a slider and a speed button: input goes to the model, and
 * its change notices come back as redraws. While the bar is unmapped a notice just marks it stale,
 * and mapping it catches up.
 */
#include "views/elements/working_bar_view.h"

#include "views/widget_names.h"

namespace elements {

WorkingBar::WorkingBar(media::MediaPlayer& player) : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8), model_(player) {
  nameWidget(elapsed_, "workbar.elapsed");
  nameWidget(slider_, "workbar.slider");
  nameWidget(speed_, "workbar.speed");
  slider_.set_draw_value(false);
  slider_.set_digits(0);
  slider_.set_increments(1, 5);
  slider_.set_hexpand(true);
  speed_.set_relief(Gtk::RELIEF_NORMAL);
  pack_start(elapsed_, Gtk::PACK_SHRINK);
  pack_start(slider_, Gtk::PACK_EXPAND_WIDGET);
  pack_start(speed_, Gtk::PACK_SHRINK);
  // Only a move by the user seeks; redraws set the value without it.
  slider_.signal_change_value().connect([this](Gtk::ScrollType, double value) {
    model_.seek(value);
    // False lets the scale go on and move its own handle.
    return false;
  });
  speed_.signal_clicked().connect([this] { model_.pressSpeed(); });
  model_.registerVoid({this}, [this] {
    if (get_mapped()) {
      redraw();
    } else {
      stale_ = true;
    }
  });
  signal_map().connect([this] {
    if (stale_) redraw();
  });
  redraw();
}

WorkingBar::~WorkingBar() {
  model_.setMounted(false);
  model_.deregister({this});
}

void WorkingBar::redraw() {
  stale_ = false;
  elapsed_.set_text(model_.elapsedText());
  // The range goes first because the slider clamps its value to it: going from a maximum of 30 to
  // 120, a value of 90 set earlier would end at 30.
  slider_.set_range(0, model_.sliderMax());
  slider_.set_value(model_.sliderValue());
  speed_.set_label(model_.speedLabel());
}

}  // namespace elements
