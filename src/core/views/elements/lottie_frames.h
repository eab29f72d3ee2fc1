#pragma once
// A vector animation of the assets folder ("animated_icons/*.json", drawn by
// rlottie) painted at a position from 0 to 1 of its frames. Without the file
// nothing is painted.
#include <cairomm/context.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace elements {

class LottieFrames {
 public:
  // `asset` relative to the assets folder; `color` replaces every fill and
  // stroke colour; a size of 0 keeps the animation's own.
  explicit LottieFrames(const std::string& asset, std::optional<std::uint32_t> color = std::nullopt, int width = 0,
                        int height = 0);
  bool loaded() const { return animation_ != nullptr; }
  int width() const { return width_; }
  int height() const { return height_; }
  // The frame at `position` (clamped to 0 … 1), centred in an area of the size given.
  void paint(const Cairo::RefPtr<Cairo::Context>& cr, double position, double areaWidth, double areaHeight);
  // The frame painted last (tests).
  std::size_t lastFrame() const { return lastFrame_; }

 private:
  std::shared_ptr<void> animation_;  // rlottie::Animation
  std::vector<std::uint32_t> pixels_;
  int width_ = 24;
  int height_ = 24;
  std::size_t lastFrame_ = 0;
};

}  // namespace elements
