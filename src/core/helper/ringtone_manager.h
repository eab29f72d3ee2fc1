#pragma once
// The ringtone of incoming calls, the previews of the audio settings page and
// the user's own ringtone file. One per worker (in practice the main worker);
// it follows the sound section's `useOwnRingtone`.
//
// The user's file lives in the application's files folder as
// "userRingtone.<ext>" (ext one of mp3 wav m4a aac ogg, any case).
#include <memory>
#include <optional>
#include <string>

#include "config/config_listening.h"
#include "media/media_player.h"
#include "runtime/clock.h"
#include "runtime/task.h"

class RingtoneManager : public ConfigListeningMixin {
 public:
  static RingtoneManager& instance();
  // Disposes the worker's manager; the next instance() makes a new one.
  static void resetInstance();
  ~RingtoneManager() override;

  // Completes once the sound section is in and the first player is built.
  rt::Task<void> ready() const { return ready_; }

  // Starts the looping ringtone.
  rt::Task<void> playRingtone();
  // Stops the ringtone if it plays.
  rt::Task<void> stop();
  // Takes the own-ringtone choice and rebuilds the player.
  rt::Task<void> onNewSound(Sound sound);
  // Looks the user's file up, remembers it and says whether there is one.
  rt::Task<bool> userRingtoneExists();
  // One preview of at most kPreviewLimit; ignored while one plays.
  rt::Task<void> playRingtoneExample(bool standard);
  // Makes a copy of the chosen file the user ringtone; true when it was copied.
  rt::Task<bool> changeUserRingtone(std::string path);

  bool useOwnRingtone() const { return useOwn_; }
  std::optional<std::string> userRingtoneFile() const { return userFile_; }
  bool previewPlaying() const { return previewPlaying_; }
  bool ringtonePlaying() const { return player_ && player_->isPlaying(); }

  static std::string standardRingtonePath();
  static bool isUserRingtoneName(const std::string& fileName);
  static constexpr rt::Duration kPreviewLimit{10000};
  static constexpr rt::Duration kStopPause{100};

 protected:
  void onNewConfig(CfgCat cat, const ConfigValue& section) override;

 private:
  RingtoneManager();
  rt::Task<void> start();
  // Replaces the ringtone player with one for the current choice.
  rt::Task<void> rebuildPlayer();
  rt::Task<std::shared_ptr<media::MediaPlayer>> buildPlayer();
  std::optional<std::string> lookup();
  rt::Task<bool> deleteUserRingtone();
  void disposePlayer();

  std::shared_ptr<media::MediaPlayer> player_;
  int playerGeneration_ = 0;
  // Expires with the manager: its loads check it after each wait.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool useOwn_ = false;
  std::optional<std::string> userFile_;
  bool previewPlaying_ = false;
  rt::Task<void> ready_;
};
