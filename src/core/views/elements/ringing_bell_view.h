#pragma once
// The ringing bell: the vector animation
// "assets/animated_icons/bell_material_filled.json", stroke and fill of all
// its layers in one colour, drawn at the position its owner gives.
#include <gtkmm/drawingarea.h>

#include <cstdint>
#include <functional>
#include <memory>
#include "views/elements/lottie_frames.h"

namespace elements {

class RingingBellView : public Gtk::DrawingArea {
 public:
  static constexpr const char* kAsset = "animated_icons/bell_material_filled.json";
  struct Position {
    double progress = 0;  // 0 to 1 through the animation
    bool moving = false;  // more frames follow
  };
  using PositionAt = std::function<Position(std::int64_t nowMillis)>;

  // `size` 0: the asset's own size; else a square of that many pixels.
  RingingBellView(std::uint32_t color, int size, PositionAt position);
  ~RingingBellView() override;
  // Draws frames until the position stops moving.
  void play();

  // What was drawn so far (tests).
  int framesDrawn() const { return framesDrawn_; }
  double drawnProgress() const { return drawnProgress_; }

 private:
  bool onDraw(const Cairo::RefPtr<Cairo::Context>& cr);
  PositionAt position_;
  LottieFrames frames_;
  int framesDrawn_ = 0;
  double drawnProgress_ = 0;
  sigc::connection ticks_;
};

}  // namespace elements
