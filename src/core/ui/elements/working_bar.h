#pragma once
// The playback bar's model on the media player of the message being played
// (the player stays with its owner): elapsed time, the slider in whole
// seconds, seeking, and the speed.
#include "helper/observe.h"
#include "media/media_player.h"
#include "ui/elements/audio_workbar.h"

namespace elements {

enum class WorkingBarChange { shown };

class WorkingBarModel : public Notifier<ChangeEvent<WorkingBarChange>> {
 public:
  explicit WorkingBarModel(media::MediaPlayer& player);
  ~WorkingBarModel() override;

  // The elapsed time ("00:00" while no position was reported).
  std::string elapsedText() const;
  // The slider: 0 to the duration in whole seconds, at the position in
  // whole seconds (0 while none was reported).
  int sliderMax() const;
  int sliderValue() const;
  PlaySpeed speed() const { return speed_; }
  std::string speedLabel() const { return playSpeedInfo(speed_).label; }

  // The slider moved: seeks to the value cut to whole seconds and shows
  // that position at once.
  void seek(double sliderValue);
  // normal → middle → high → normal; the player's rate follows.
  void pressSpeed();
  // The element left the screen: player changes no longer redraw.
  void setMounted(bool mounted) { mounted_ = mounted; }

 private:
  void readPlayer();

  media::MediaPlayer& player_;
  std::optional<media::Duration> position_;
  std::optional<media::Duration> duration_;
  PlaySpeed speed_ = PlaySpeed::normal;
  bool mounted_ = true;
  rt::Task<void> seeking_;
};

}  // namespace elements
