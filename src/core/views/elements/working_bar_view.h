#pragma once
// The playback bar ("workbar.elapsed", "workbar.slider", "workbar.speed") on
// a player owned by the caller.
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/scale.h>

#include "ui/elements/working_bar.h"

namespace elements {

class WorkingBar : public Gtk::Box {
 public:
  explicit WorkingBar(media::MediaPlayer& player);
  ~WorkingBar() override;
  WorkingBarModel& model() { return model_; }

 private:
  void redraw();

  WorkingBarModel model_;
  Gtk::Label elapsed_;
  Gtk::Scale slider_{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::Button speed_;
  bool stale_ = false;
};

}  // namespace elements
