/*
 * Keeps a copy of the sound section in sound_ and combines it with what RingtoneManager reports
 * about the user's own ringtone file. start() loads the section, then takes the result of the file
 * lookup, and finally clears a stored choice that has no file behind it. Setters change a copy of
 * the kept section and store it whole. Previews and file changes each hold a flag while they run,
 * which disables the matching controls, and coroutines check alive_ after a wait before they touch
 * members again.
 */
#include "ui/audio_setup/audio_setup_model.h"

#include "call_control/call_control.h"
#include "helper/file_helper.h"
#include "helper/ringtone_manager.h"
#include "l10n/s.h"
#include "logging/logger.h"
#include "pj/messages/port_message.h"
#include "pj/sound_device.h"
#include "ui/elements/toast.h"

namespace {

const logging::Logger kLog("AudioSetupPage");

}  // namespace

AudioSetupPlatform AudioSetupPlatform::desktop() {
  AudioSetupPlatform platform;
  platform.chooseFile = [](std::function<void(std::optional<std::string>)> done) {
    selectFile(FileKind::audio, {}, std::move(done));
  };
  platform.queryAudioDevices = [] {
    // Without an existing call control the request is only logged; nothing is queued for later.
    if (auto* control = call_control::CallControl::existing()) {
      control->sendToPj(pj::encodeMessage(pj::MessageFlow::toSipWorker, pj::What::queryAudioDevices));
    } else {
      kLog.fine("no call control to ask for the audio devices");
    }
  };
  return platform;
}

AudioSetupModel::AudioSetupModel(ViewContext& context, AudioSetupPlatform platform)
    : context_(context), platform_(std::move(platform)) {
  // The listener is registered before the query below is sent, so a quick answer is not missed.
  // The same key, {this}, removes it in the destructor.
  pj::SoundDevice::instance().registerVoid({this}, [this] { onDeviceList(); });
  ready_ = start();
  if (platform_.queryAudioDevices) platform_.queryAudioDevices();
}

AudioSetupModel::~AudioSetupModel() {
  *alive_ = false;
  pj::SoundDevice::instance().deregister({this});
  (void)stopCfgListening();
}

rt::Task<void> AudioSetupModel::start() {
  std::weak_ptr<bool> alive = alive_;
  auto listening = startCfgListening({CfgCat::sound});
  // The lookup is requested before the section is awaited, so the two need not run one after the
  // other.
  auto looking = RingtoneManager::instance().userRingtoneExists();
  co_await listening;
  if (!alive.lock()) co_return;
  sound_ = getSound();
  choice_ = sound_->useOwnRingtone.value_or(false) ? Ringtone::usertone : Ringtone::standard;
  changed();
  const bool exists = co_await looking;
  if (!alive.lock()) co_return;
  ownExists_ = exists;
  // ownExists_ starts as false, which alone could also mean "not looked up yet". This flag tells
  // the two apart for dropChoiceWithoutFile().
  ownKnown_ = true;
  changed();
  auto dropping = dropChoiceWithoutFile();
  co_await dropping;
}

// With useOwnRingtone stored as true and no file found, the section is stored again with false and
// its other fields unchanged. If a file exists or the field is unset, nothing is written.
rt::Task<void> AudioSetupModel::dropChoiceWithoutFile() {
  if (!ownKnown_ || ownExists_ || !sound_ || !sound_->useOwnRingtone.value_or(false)) co_return;
  Sound sound = *sound_;
  sound.useOwnRingtone = false;
  auto storing = store(std::move(sound));
  co_await storing;
}

void AudioSetupModel::onNewConfig(CfgCat cat, const ConfigValue& section) {
  if (cat != CfgCat::sound) return;
  // The pointer form of any_cast gives null for another type instead of throwing, so such a value
  // leaves the kept section as it is.
  const auto* sound = std::any_cast<Sound>(&section);
  if (!sound) return;
  sound_ = *sound;
  choice_ = sound->useOwnRingtone.value_or(false) ? Ringtone::usertone : Ringtone::standard;
  changed();
}

bool AudioSetupModel::ignoreHidEvents() const { return sound_ && sound_->ignoreHidEvents.value_or(false); }

// choice_ survives a missing file: with usertone chosen and no file, standard is shown, and
// usertone appears once ownExists_ becomes true.
Ringtone AudioSetupModel::ringtone() const { return ownExists_ ? choice_ : Ringtone::standard; }

bool AudioSetupModel::playEnabled(bool standard) const { return !previewPlaying_ && (standard || ownExists_); }

rt::Task<void> AudioSetupModel::store(Sound sound) {
  // The copy is kept before the wait, so a second change made while the first is being stored
  // builds on it rather than undoing it.
  sound_ = sound;
  auto storing = storeObject(std::move(sound));
  co_await storing;
}

rt::Task<void> AudioSetupModel::storeChanged(std::string field, std::function<void(Sound&)> change) {
  if (!sound_) {
    kLog.fine(field + " not stored before the section loaded");
    co_return;
  }
  Sound sound = *sound_;
  change(sound);
  changed();
  auto storing = store(std::move(sound));
  co_await storing;
}

rt::Task<void> AudioSetupModel::setIgnoreHidEvents(bool on) {
  return storeChanged("ignoreHidEvents", [on](Sound& sound) { sound.ignoreHidEvents = on; });
}

rt::Task<void> AudioSetupModel::chooseRingtone(Ringtone choice) {
  // storeChanged() runs this only when the section has loaded, so a rejected choice leaves choice_
  // alone too. It runs before that coroutine's first wait, while the captured model still exists.
  return storeChanged("useOwnRingtone", [this, choice](Sound& sound) {
    choice_ = choice;
    sound.useOwnRingtone = choice == Ringtone::usertone;
  });
}

rt::Task<void> AudioSetupModel::playPreview(bool standard) {
  if (!playEnabled(standard)) co_return;
  std::weak_ptr<bool> alive = alive_;
  previewPlaying_ = true;
  changed();
  auto playing = RingtoneManager::instance().playRingtoneExample(standard);
  co_await playing;
  if (!alive.lock()) co_return;
  previewPlaying_ = false;
  changed();
}

void AudioSetupModel::addRingtone() {
  if (!addEnabled()) return;
  kLog.finer("button add new ringtone");
  if (!platform_.chooseFile) return;
  std::weak_ptr<bool> alive = alive_;
  platform_.chooseFile([this, alive](std::optional<std::string> path) {
    if (alive.lock()) (void)ringtoneChosen(std::move(path));
  });
}

rt::Task<void> AudioSetupModel::ringtoneChosen(std::optional<std::string> path) {
  // The chooser itself sets no flag, so a second one can be opened while the first is still open.
  // A file picked during a running change is dropped here.
  if (!path || changeRunning_) co_return;
  kLog.finer("own ringtone file selected");
  std::weak_ptr<bool> alive = alive_;
  changeRunning_ = true;
  changed();
  auto changing = RingtoneManager::instance().changeUserRingtone(*path);
  const bool ok = co_await changing;
  if (!alive.lock()) co_return;
  changeRunning_ = false;
  // A failed change does not clear the flag, so a ringtone known from before stays selectable.
  if (ok) ownExists_ = true;
  changed();
  if (!ok) elements::makeToast(&context_, context_.texts().errorSettingNewRingtone(), 4);
}

void AudioSetupModel::onDeviceList() {
  const rt::TimePoint now = rt::now();
  // Only a list that is taken moves the time stamp. After one taken at 0, notices at 1500 and 2000
  // are dropped and one at 2001 is taken; the dropped ones do not extend the pause.
  if (lastDeviceList_ && now - *lastDeviceList_ <= kDeviceListPause) return;
  lastDeviceList_ = now;
  std::string text;
  for (const auto& device : pj::SoundDevice::instance().availableDevices()) {
    text += (text.empty() ? "" : ", ") + device.toString();
  }
  kLog.info("_updateDeviceList: deviceInfos=[" + text + "]");
  changed();
}
