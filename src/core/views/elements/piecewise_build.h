#pragma once
// A long list of widgets built a piece per turn of the main loop: a list as
// long as a PBX makes it (5,000 group blocks) built in one turn held the
// window for more than a second. The first piece is built at once (a short
// list is whole in the same turn), each further one on an idle turn, so
// frames are drawn and input is handled in between; then `done`.
//
// The pieces build into the view's body: the view cancels the build before
// it drops or replaces that body (a later answer starts a build anew), and
// the build ends with its owner.
#include <sigc++/connection.h>

#include <cstddef>
#include <functional>

namespace elements {

class PiecewiseBuild {
 public:
  // Builds the items [from, to).
  using Piece = std::function<void(std::size_t from, std::size_t to)>;

  PiecewiseBuild() = default;
  PiecewiseBuild(const PiecewiseBuild&) = delete;
  PiecewiseBuild& operator=(const PiecewiseBuild&) = delete;
  ~PiecewiseBuild() { cancel(); }

  // Items [0, count) in pieces of `perPiece` (at least one item each), then
  // `done`; a build still running is cancelled first.
  void start(std::size_t count, std::size_t perPiece, Piece piece, std::function<void()> done);
  // The pieces not built yet are not built, nor is `done` run.
  void cancel() { next_.disconnect(); }
  bool running() const { return next_.connected(); }

 private:
  // Builds the next piece; false once the list is whole.
  bool step();

  std::size_t count_ = 0;
  std::size_t perPiece_ = 1;
  std::size_t built_ = 0;
  Piece piece_;
  std::function<void()> done_;
  sigc::connection next_;
};

}  // namespace elements
