/*
 * Chooses which text to show from the layout results the view reports. laidOut() only counts the
 * overflow and records what to do, and afterFrame() carries it out, so the shown text does not
 * change during layout.
 */
#include "ui/elements/overflow_text.h"

namespace elements {

OverflowTextModel::OverflowTextModel(std::string text, std::vector<std::string> textAlternatives,
                                     std::optional<int> maxLines, std::function<void()> onOverflow)
    : text_(std::move(text)),
      alternatives_(std::move(textAlternatives)),
      maxLines_(maxLines),
      onOverflow_(std::move(onOverflow)),
      shown_(text_) {}

void OverflowTextModel::setText(const std::string& text) {
  // A rebuild with the same text keeps the alternative already chosen.
  if (text == text_) return;
  text_ = text;
  shown_ = text;
}

bool OverflowTextModel::laidOut(bool exceeded) {
  if (!exceeded) return false;
  // With two alternatives, overflows 0 and 1 select them by index; overflow 2 finds none left and
  // leads to onOverflow.
  overflows_ = overflows_ ? *overflows_ + 1 : 0;
  pending_ = *overflows_ < static_cast<int>(alternatives_.size()) ? Pending::alternative : Pending::overflow;
  return true;
}

bool OverflowTextModel::afterFrame() {
  Pending pending = pending_;
  pending_ = Pending::none;
  switch (pending) {
    case Pending::none: return false;
    case Pending::alternative: {
      const std::string& next = alternatives_[static_cast<std::size_t>(*overflows_)];
      if (next == shown_) return false;
      shown_ = next;
      return true;
    }
    case Pending::overflow:
      if (onOverflow_) onOverflow_();
      return false;
  }
  return false;
}

}  // namespace elements
