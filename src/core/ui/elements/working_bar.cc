/*
 * Mirrors the player's position and duration for the playback bar and sends user input back to the
 * player. The constructor reads both values and registers for player changes, each of which reads
 * them again and redraws while mounted; the destructor ends the registration, whose callback uses
 * this object.
 */
#include "ui/elements/working_bar.h"

#include <cmath>

namespace elements {
namespace {
int wholeSeconds(std::optional<media::Duration> d) {
  if (!d) return 0;
  return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(*d).count());
}
}  // namespace

WorkingBarModel::WorkingBarModel(media::MediaPlayer& player) : player_(player) {
  readPlayer();
  player_.registerVoid({this}, [this] {
    readPlayer();
    if (mounted_) notify(ChangeEvent<WorkingBarChange>{WorkingBarChange::shown});
  });
}

WorkingBarModel::~WorkingBarModel() { player_.deregister({this}); }

void WorkingBarModel::readPlayer() {
  position_ = player_.position();
  duration_ = player_.duration();
}

std::string WorkingBarModel::elapsedText() const { return formatDuration(position_.value_or(media::Duration(0))); }

int WorkingBarModel::sliderMax() const { return wholeSeconds(duration_); }

int WorkingBarModel::sliderValue() const { return wholeSeconds(position_); }

void WorkingBarModel::seek(double sliderValue) {
  // A negative value becomes 0, and 12.7 is cut to 12 and gives Duration(12000).
  auto target = media::Duration(static_cast<long long>(std::trunc(std::max(0.0, sliderValue))) * 1000);
  // Set before the player is asked, so that the redraw already shows the target.
  position_ = target;
  notify(ChangeEvent<WorkingBarChange>{WorkingBarChange::shown});
  seeking_ = player_.seekTo(target);
  seeking_.ignoreError();
}

void WorkingBarModel::pressSpeed() {
  speed_ = nextPlaySpeed(speed_);
  player_.setPlaybackRate(playSpeedInfo(speed_).rate);
  notify(ChangeEvent<WorkingBarChange>{WorkingBarChange::shown});
}

}  // namespace elements
