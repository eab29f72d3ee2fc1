/*
 * Loads an rlottie animation once, optionally recolours it and fixes its size, then rasterizes one
 * frame per paint into a pixel buffer that cairo draws from. A failed load leaves the animation
 * pointer null, which turns painting into a no-op.
 */
#include "views/elements/lottie_frames.h"

#include <rlottie.h>

#include <algorithm>
#include <filesystem>

#include "ui/app_colors.h"

namespace elements {

LottieFrames::LottieFrames(const std::string& asset, std::optional<std::uint32_t> color, int width, int height) {
  std::shared_ptr<rlottie::Animation> animation = rlottie::Animation::loadFromFile(
      (std::filesystem::path(SOFTPHONE_DEFAULT_ASSETS_DIR) / asset).string());
  if (!animation) return;
  if (color) {
    Color c{*color};
    rlottie::Color replaced(c.red() / 255.0, c.green() / 255.0, c.blue() / 255.0);
    animation->setValue<rlottie::Property::FillColor>("**", replaced);
    animation->setValue<rlottie::Property::StrokeColor>("**", replaced);
  }
  size_t w = 0, h = 0;
  animation->size(w, h);
  width_ = width > 0 ? width : static_cast<int>(w);
  height_ = height > 0 ? height : static_cast<int>(h);
  // Set last, so loaded() turns true with the final size in place; after a failed load the size
  // stays 24 by 24.
  animation_ = animation;
}

void LottieFrames::paint(const Cairo::RefPtr<Cairo::Context>& cr, double position, double areaWidth,
                         double areaHeight) {
  auto* animation = static_cast<rlottie::Animation*>(animation_.get());
  if (!animation || width_ <= 0 || height_ <= 0) return;
  // The frame count is unsigned, so 0 must not be decremented. With 60 frames, last is 59:
  // position 0.5 gives 29.5 + 0.5, frame 30, and position 1 gives 59.5, cut to 59.
  const size_t last = animation->totalFrame() > 0 ? animation->totalFrame() - 1 : 0;
  lastFrame_ = static_cast<size_t>(std::clamp(position, 0.0, 1.0) * static_cast<double>(last) + 0.5);
  pixels_.assign(static_cast<size_t>(width_ * height_), 0);
  rlottie::Surface surface(pixels_.data(), static_cast<size_t>(width_), static_cast<size_t>(height_),
                           static_cast<size_t>(width_) * 4);
  animation->renderSync(lastFrame_, surface);
  // rlottie draws premultiplied ARGB, as cairo's ARGB32.
  auto image = Cairo::ImageSurface::create(reinterpret_cast<unsigned char*>(pixels_.data()), Cairo::FORMAT_ARGB32,
                                           width_, height_, width_ * 4);
  // The image borrows the memory of pixels_ without copying it, so the buffer must not be resized
  // before the paint below.
  cr->set_source(image, (areaWidth - width_) / 2.0, (areaHeight - height_) / 2.0);
  cr->paint();
}

}  // namespace elements
