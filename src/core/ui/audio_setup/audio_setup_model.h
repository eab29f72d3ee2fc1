#pragma once
// The audio settings page's model: ignoring the USB headset's buttons, the
// choice between the built-in and the own ringtone, the own ringtone's file
// and the previews of both. The ringtone files and their playback belong to
// RingtoneManager; the device list comes from pj::SoundDevice. The page
// stores the kept "sound" section, so nothing is stored before it has
// loaded. Logger "AudioSetupPage".
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/config_listening.h"
#include "helper/observe.h"
#include "runtime/clock.h"
#include "runtime/task.h"
#include "ui/view_context.h"

enum class Ringtone { standard, usertone };

struct AudioSetupPlatform {
  // Lets the user pick an audio file; none when cancelled.
  std::function<void(std::function<void(std::optional<std::string>)>)> chooseFile;
  // Asks the SIP worker for its device list (answered as a list change).
  std::function<void()> queryAudioDevices;

  static AudioSetupPlatform desktop();
};

enum class AudioSetupChange { values };
using AudioSetupEvent = ChangeEvent<AudioSetupChange>;

class AudioSetupModel : public Notifier<AudioSetupEvent>, public ConfigListeningMixin {
 public:
  // A device list is taken only this long after the last one taken.
  static constexpr rt::Duration kDeviceListPause{2000};

  AudioSetupModel(ViewContext& context, AudioSetupPlatform platform);
  ~AudioSetupModel() override;

  // The section is in and the own ringtone has been looked up.
  rt::Task<void> ready() const { return ready_; }
  // The sound section has loaded: the controls may be used.
  bool loaded() const { return sound_.has_value(); }

  bool ignoreHidEvents() const;
  // The built-in one while no own ringtone exists.
  Ringtone ringtone() const;
  bool ownRingtoneExists() const { return ownExists_; }
  bool previewPlaying() const { return previewPlaying_; }
  bool changeRunning() const { return changeRunning_; }
  // Whether a play button acts (the built-in one: standard).
  bool playEnabled(bool standard) const;
  bool userLineEnabled() const { return loaded() && ownExists_; }
  bool addEnabled() const { return !previewPlaying_ && !changeRunning_; }

  rt::Task<void> setIgnoreHidEvents(bool on);
  rt::Task<void> chooseRingtone(Ringtone choice);
  // Plays the ringtone once (at most 10 s); ignored while a button is inactive.
  rt::Task<void> playPreview(bool standard);
  // Opens the file chooser; the chosen file becomes the own ringtone.
  void addRingtone();
  // What the chooser gave (none: cancelled).
  rt::Task<void> ringtoneChosen(std::optional<std::string> path);

 protected:
  void onNewConfig(CfgCat cat, const ConfigValue& section) override;
  bool isMounted() const override { return context_.mounted(); }

 private:
  rt::Task<void> start();
  // Clears a stored own-ringtone choice without a file, once both are known.
  rt::Task<void> dropChoiceWithoutFile();
  rt::Task<void> store(Sound sound);
  // Stores the kept section with one field changed; nothing before it loaded.
  rt::Task<void> storeChanged(std::string field, std::function<void(Sound&)> change);
  void onDeviceList();
  void changed() { notify({AudioSetupChange::values}); }

  ViewContext& context_;
  AudioSetupPlatform platform_;
  std::optional<Sound> sound_;
  Ringtone choice_ = Ringtone::standard;
  bool ownExists_ = false;
  bool ownKnown_ = false;
  bool changeRunning_ = false;
  bool previewPlaying_ = false;
  std::optional<rt::TimePoint> lastDeviceList_;
  rt::Task<void> ready_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
