#include "views/elements/ringing_bell_view.h"

#include <glibmm/main.h>
#include <rlottie.h>

#include <filesystem>

#include "runtime/clock.h"
#include "ui/app_colors.h"

namespace elements {

RingingBellView::RingingBellView(std::uint32_t color, int size, PositionAt position) : position_(std::move(position)) {
  std::shared_ptr<rlottie::Animation> animation = rlottie::Animation::loadFromFile(
      (std::filesystem::path(SOFTPHONE_DEFAULT_ASSETS_DIR) / kAsset).string());
  if (animation) {
    Color c{color};
    rlottie::Color replaced(c.red() / 255.0, c.green() / 255.0, c.blue() / 255.0);
    animation->setValue<rlottie::Property::FillColor>("**", replaced);
    animation->setValue<rlottie::Property::StrokeColor>("**", replaced);
    size_t w = 0, h = 0;
    animation->size(w, h);
    width_ = static_cast<int>(w);
    height_ = static_cast<int>(h);
    animation_ = animation;
  }
  if (size > 0) width_ = height_ = size;
  set_size_request(width_, height_);
  signal_draw().connect(sigc::mem_fun(*this, &RingingBellView::onDraw), false);
}

RingingBellView::~RingingBellView() { frames_.disconnect(); }

void RingingBellView::play() {
  frames_.disconnect();
  frames_ = Glib::signal_timeout().connect(
      [this] {
        queue_draw();
        return position_(rt::nowMillis()).moving;
      },
      16);
}

bool RingingBellView::onDraw(const Cairo::RefPtr<Cairo::Context>& cr) {
  auto* animation = static_cast<rlottie::Animation*>(animation_.get());
  if (!animation || width_ <= 0 || height_ <= 0) return true;
  const double progress = position_(rt::nowMillis()).progress;
  const size_t last = animation->totalFrame() > 0 ? animation->totalFrame() - 1 : 0;
  const auto frame = static_cast<size_t>(progress * static_cast<double>(last));
  pixels_.assign(static_cast<size_t>(width_ * height_), 0);
  // rlottie scales the animation to the surface.
  rlottie::Surface surface(pixels_.data(), static_cast<size_t>(width_), static_cast<size_t>(height_),
                           static_cast<size_t>(width_) * 4);
  animation->renderSync(frame, surface);
  // rlottie draws premultiplied ARGB, as cairo's ARGB32.
  auto image = Cairo::ImageSurface::create(reinterpret_cast<unsigned char*>(pixels_.data()), Cairo::FORMAT_ARGB32,
                                           width_, height_, width_ * 4);
  cr->set_source(image, (get_allocated_width() - width_) / 2.0, (get_allocated_height() - height_) / 2.0);
  cr->paint();
  framesDrawn_++;
  drawnProgress_ = progress;
  return true;
}

}  // namespace elements
