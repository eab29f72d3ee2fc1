#pragma once
// The registration indicator: a round button in the colour of the account's
// mode and, beside it, the state text. Draws an AccountRegisterCircleModel
// of its own; the names are "<prefix>.circle" and "<prefix>.state".
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/label.h>

#include <string>

#include "ui/elements/account_register_circle.h"
#include "ui/navigator.h"

class AccountRegisterCircle : public Gtk::Box {
 public:
  explicit AccountRegisterCircle(AccountRegisterCircleModel::Options options, const std::string& namePrefix = "registrar");
  ~AccountRegisterCircle() override;

  AccountRegisterCircleModel& model() { return model_; }

 private:
  class Dot : public Gtk::DrawingArea {
   public:
    Color color;
    bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  };
  void redraw();

  NavigatorContext context_{navigatorKey()};
  AccountRegisterCircleModel model_;
  Gtk::Button button_;
  Dot dot_;
  Gtk::Label text_;
  bool stale_ = false;
  bool drawn_ = false;
};
