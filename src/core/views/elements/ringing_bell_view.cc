/*
 * Asks the owner's callback for the bell's position on a timer and again while drawing, and paints
 * the matching animation frame.
 */
#include "views/elements/ringing_bell_view.h"

#include <glibmm/main.h>

#include "runtime/clock.h"

namespace elements {

RingingBellView::RingingBellView(std::uint32_t color, int size, PositionAt position)
    : position_(std::move(position)), frames_(kAsset, color, size, size) {
  set_size_request(frames_.width(), frames_.height());
  signal_draw().connect(sigc::mem_fun(*this, &RingingBellView::onDraw), false);
}

RingingBellView::~RingingBellView() { ticks_.disconnect(); }

void RingingBellView::play() {
  // A second play() replaces the running timer instead of adding another.
  ticks_.disconnect();
  ticks_ = Glib::signal_timeout().connect(
      [this] {
        // Queued before the check, so the resting position is still drawn after the last tick.
        queue_draw();
        return position_(rt::nowMillis()).moving;
      },
      16);
}

bool RingingBellView::onDraw(const Cairo::RefPtr<Cairo::Context>& cr) {
  if (!frames_.loaded()) return true;
  const double progress = position_(rt::nowMillis()).progress;
  frames_.paint(cr, progress, get_allocated_width(), get_allocated_height());
  framesDrawn_++;
  drawnProgress_ = progress;
  return true;
}

}  // namespace elements
