#pragma once
// The audio settings page (screen audioSetup): the switch that ignores the
// headset's buttons and the ringtone group (two radio lines with a play
// button each, the button that picks the own ringtone). Draws an
// AudioSetupModel of its own; the controls stay insensitive until the sound
// section has loaded. Names "audio.<control>".
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/frame.h>
#include <gtkmm/label.h>
#include <gtkmm/radiobutton.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/switch.h>

#include "ui/audio_setup/audio_setup_model.h"
#include "ui/navigator.h"

class AudioSetupView : public Gtk::ScrolledWindow {
 public:
  explicit AudioSetupView(AudioSetupPlatform platform = AudioSetupPlatform::desktop());
  ~AudioSetupView() override;

  AudioSetupModel& model() { return model_; }

 private:
  void redraw();
  Gtk::Box& ringtoneLine(Gtk::RadioButton& radio, Gtk::Button& play, const std::string& text,
                         const std::string& name);

  NavigatorContext context_{navigatorKey()};
  AudioSetupModel model_;
  Gtk::Box list_{Gtk::ORIENTATION_VERTICAL, 8};
  Gtk::Label title_;
  Gtk::Switch ignoreHid_;
  Gtk::Frame ringtones_;
  Gtk::Box ringtoneList_{Gtk::ORIENTATION_VERTICAL, 4};
  Gtk::RadioButton standard_;
  Gtk::RadioButton user_;
  Gtk::Button playStandard_;
  Gtk::Button playUser_;
  Gtk::Button add_;
  bool filling_ = false;
};
