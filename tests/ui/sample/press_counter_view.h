#pragma once
// The worked example, view side: draws one model, forwards the click.
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include "press_counter_model.h"

class PressCounterView : public Gtk::Box {
 public:
  explicit PressCounterView(PressCounterModel& model);
  ~PressCounterView() override;
  int redraws() const { return redraws_; }

 private:
  void redraw();
  PressCounterModel& model_;
  Gtk::Label count_;
  Gtk::Button press_{"Press"};
  bool stale_ = false;
  int redraws_ = 0;
};
