#pragma once
// OverflowText ("overflow.text"): a label whose every layout is measured
// with Pango at the width it got; the model's change follows after the frame.
#include <gtkmm/label.h>

#include "ui/elements/overflow_text.h"

namespace elements {

class OverflowText : public Gtk::Label {
 public:
  // `overflow`: how a text that still does not fit is cut (end ellipsis by
  // default, none to clip).
  OverflowText(std::string text, std::vector<std::string> textAlternatives = {},
               std::optional<int> maxLines = std::nullopt, std::function<void()> onOverflow = nullptr,
               Pango::EllipsizeMode overflow = Pango::ELLIPSIZE_END);
  ~OverflowText() override;

  // A rebuild with a (maybe) different text.
  void setText(const std::string& text);
  OverflowTextModel& model() { return model_; }

 private:
  void measure(Gtk::Allocation& allocation);
  bool exceeds(int width) const;

  OverflowTextModel model_;
  sigc::connection afterFrame_;
};

}  // namespace elements
