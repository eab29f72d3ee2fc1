#include "views/elements/piecewise_build.h"

#include <glibmm/main.h>

#include <algorithm>

namespace elements {

void PiecewiseBuild::start(std::size_t count, std::size_t perPiece, Piece piece, std::function<void()> done) {
  cancel();
  count_ = count;
  perPiece_ = std::max<std::size_t>(perPiece, 1);
  built_ = 0;
  piece_ = std::move(piece);
  done_ = std::move(done);
  if (!step()) return;
  // At the default idle priority: below drawing and input, so each frame
  // shows what the pieces so far have built.
  next_ = Glib::signal_idle().connect([this] { return step(); });
}

bool PiecewiseBuild::step() {
  const std::size_t to = std::min(count_, built_ + perPiece_);
  if (built_ < to) piece_(built_, to);
  built_ = to;
  if (built_ < count_) return true;
  // Taken out first: `done` may start another build. The idle source ends
  // by the false returned; the connection only stops following it.
  auto done = std::move(done_);
  piece_ = nullptr;
  done_ = nullptr;
  next_ = sigc::connection();
  if (done) done();
  return false;
}

}  // namespace elements
