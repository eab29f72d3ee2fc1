#pragma once
// The call screen's small views: Material icons by name, the running
// duration, the state icon with the ringing bell, the round action button
// and the width-limited text.
#include <gtkmm/box.h>
#include <gtkmm/label.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/app_colors.h"
#include "ui/call_screens/call_screen_elements.h"
#include "ui/elements/helper.h"
#include "views/elements/ringing_bell_view.h"

namespace call_screens {

// A Material icon drawn by name: the icon font's ligatures turn the name
// into the glyph. Managed.
Gtk::Label* makeMaterialIcon(const std::string& name, double size, std::uint32_t color);

class CallDurationView : public Gtk::Label {
 public:
  CallDurationView(UiCallPtr call, ViewContext& context, const elements::TextStyle& style);
  ~CallDurationView() override;
  CallDurationModel& model() { return model_; }

 private:
  CallDurationModel model_;
};

// The bell of a ringing call at the asset's own size, swung by its own
// model: 600 ms once a second.
class CallBellView : public Gtk::Box {
 public:
  CallBellView(ViewContext& context, std::uint32_t color);
  ~CallBellView() override;
  elements::RingingBellView& bell() { return bell_; }

 private:
  RingingBellModel model_;
  elements::RingingBellView bell_;
};

class StateIconView : public Gtk::Box {
 public:
  StateIconView(UiCallPtr call, ViewContext& context, std::uint32_t color, double size = 24);
  ~StateIconView() override;
  StateIconModel& model() { return model_; }

 private:
  void redraw();
  StateIconModel model_;
  ViewContext& context_;
  std::uint32_t color_;
  double size_;
  std::unique_ptr<Gtk::Widget> icon_;
};

// The round action button (see IconButtonSpec). A button with a menu opens
// it; each entry is named "<key>.item". Managed.
Gtk::Widget* makeIconButton(const IconButtonSpec& spec);

// A text of at most `maxLines` lines with an ellipsis, at most `maxWidth`
// pixels wide (no limit when negative), that may shrink in a row. Managed.
Gtk::Label* makeFlexWideText(const std::string& text, int maxLines, const elements::TextStyle& style, double maxWidth,
                             std::optional<Gtk::Align> align = std::nullopt);

}  // namespace call_screens
